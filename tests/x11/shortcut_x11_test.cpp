// The X11 global-shortcut service under a real X server, driven by xdotool (XTest): one press
// per physical press, lock keys, grabs held by other clients, unregistering, keyboard
// remapping, and the registry commands with the press handler on the real service thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/global_shortcuts.hpp"
#include "commands/native_audio.hpp"
#include "shell/core/args.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "shell/services/backends/x11_shortcuts.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/platform_call.hpp"
#include "tests/unit/shortcut_fakes.hpp"
#include "util/process.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace corvanta;
using namespace std::chrono_literals;
namespace gs = corvanta::global_shortcut;

namespace {

// Presses and releases seen by handlers, as "P <shortcut>" and "R <shortcut>".
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;

    gs::Handler handler() {
        return [this](const std::string& shortcut, gs::KeyState state) {
            std::lock_guard lock(mutex);
            events.push_back((state == gs::KeyState::Pressed ? "P " : "R ") + shortcut);
            cv.notify_all();
        };
    }
    // Waits until `n` events arrived (or the time is up), then a little longer for any extra ones.
    std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds settle = 400ms) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, n == SIZE_MAX ? 600ms : 20s, [&] { return events.size() >= n; });
        lock.unlock();
        std::this_thread::sleep_for(settle);
        lock.lock();
        return std::exchange(events, {});
    }
    // Presses `keys` again until `n` events arrived: for a grab the service makes on its own
    // thread after an X notification, which a press made before it misses. Bounded.
    std::vector<std::string> press_until(const std::string& keys, size_t n) {
        // Each try waits twice as long as the one before, so that a slow answer to one press is
        // not taken for a missed one.
        for (auto wait = std::chrono::milliseconds(250); wait <= 16s; wait *= 2) {
            xdotool_key(keys);
            std::unique_lock lock(mutex);
            if (cv.wait_for(lock, wait, [&] { return !events.empty(); })) break;
        }
        return wait_for(n);
    }
    static void xdotool_key(const std::string& keys);
    // What arrives within a short while (for checks that nothing arrives).
    std::vector<std::string> quiet() { return wait_for(SIZE_MAX, 0ms); }
};

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    process::RunOptions options;
    options.timeout = 10s;
    // A busy X server now and then resets a new connection: xdotool then cannot open the display.
    for (int attempt = 0;; ++attempt) {
        auto r = process::run(args, options);
        ASSERT_TRUE(r) << r.error();
        if (r->status.success()) return;
        ASSERT_LT(attempt, 3) << r->stderr_text;
        std::this_thread::sleep_for(50ms);
    }
}

void Seen::xdotool_key(const std::string& keys) { xdotool({"key", keys}); }

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

class ShortcutX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
        if (!process::find_in_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
        service_ = gs::make_x11_service();
        for (int attempt = 0; attempt < 3 && !peer_; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(50ms);
            peer_.reset(XOpenDisplay(nullptr));
        }
        ASSERT_TRUE(peer_);
    }

    unsigned locked_mods() {
        XkbStateRec st{};
        XkbGetState(peer_.get(), XkbUseCoreKbd, &st);
        return st.locked_mods;
    }

    std::shared_ptr<gs::Service> service_;
    std::unique_ptr<Display, DisplayCloser> peer_;  // another X client
    Seen seen_;
};

}  // namespace

TEST_F(ShortcutX11, OneTapIsOnePressAndOneRelease) {
    ASSERT_TRUE(service_->register_shortcut("CommandOrControl+Shift+K", seen_.handler()));
    xdotool({"key", "ctrl+shift+k"});
    EXPECT_EQ(seen_.wait_for(2), (std::vector<std::string>{"P Control+Shift+K", "R Control+Shift+K"}));
    // Other combinations of the key do not trigger it.
    xdotool({"key", "ctrl+k"});
    xdotool({"key", "k"});
    xdotool({"key", "ctrl+alt+shift+k"});
    EXPECT_TRUE(seen_.quiet().empty());
}

TEST_F(ShortcutX11, AHeldKeyRepeatsNoPresses) {
    ASSERT_TRUE(service_->register_shortcut("Ctrl+Shift+K", seen_.handler()));
    xdotool({"keydown", "ctrl+shift+k"});
    std::this_thread::sleep_for(1s);  // the server's auto-repeat runs meanwhile
    xdotool({"keyup", "ctrl+shift+k"});
    EXPECT_EQ(seen_.wait_for(2), (std::vector<std::string>{"P Control+Shift+K", "R Control+Shift+K"}));
    // Modifiers released before the key: the release still arrives.
    xdotool({"keydown", "ctrl+shift+k"});
    xdotool({"keyup", "ctrl"});
    xdotool({"keyup", "shift"});
    xdotool({"keyup", "k"});
    EXPECT_EQ(seen_.wait_for(2), (std::vector<std::string>{"P Control+Shift+K", "R Control+Shift+K"}));
    // Two taps are two presses.
    xdotool({"key", "ctrl+shift+k", "ctrl+shift+k"});
    EXPECT_EQ(seen_.wait_for(4).size(), 4u);
}

TEST_F(ShortcutX11, LockKeysDoNotStopTheShortcut) {
    ASSERT_TRUE(service_->register_shortcut("Alt+F5", seen_.handler()));
    const unsigned before = locked_mods();
    xdotool({"key", "Num_Lock"});
    ASSERT_NE(locked_mods(), before) << "NumLock did not lock";
    xdotool({"key", "alt+F5"});
    EXPECT_EQ(seen_.wait_for(2), (std::vector<std::string>{"P Alt+F5", "R Alt+F5"}));
    xdotool({"key", "Caps_Lock"});
    xdotool({"key", "alt+F5"});
    EXPECT_EQ(seen_.wait_for(2).size(), 2u);
    xdotool({"key", "Num_Lock"});
    xdotool({"key", "alt+F5"});
    EXPECT_EQ(seen_.wait_for(2).size(), 2u);
    xdotool({"key", "Caps_Lock"});
    EXPECT_EQ(locked_mods(), before);
}

TEST_F(ShortcutX11, ACombinationAnotherClientHoldsIsRefused) {
    Display* d = peer_.get();
    KeyCode g = XKeysymToKeycode(d, XK_g);
    XGrabKey(d, g, ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    auto r = service_->register_shortcut("Ctrl+Alt+G", seen_.handler());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "shortcut Ctrl+Alt+G is already registered by another application");
    EXPECT_FALSE(service_->is_registered("Ctrl+Alt+G"));
    // Nothing of the failed attempt stays grabbed: once the other client lets go, it works.
    XUngrabKey(d, g, ControlMask | Mod1Mask, DefaultRootWindow(d));
    XSync(d, False);
    ASSERT_TRUE(service_->register_shortcut("Ctrl+Alt+G", seen_.handler()));
    xdotool({"key", "ctrl+alt+g"});
    EXPECT_EQ(seen_.wait_for(2).size(), 2u);
}

TEST_F(ShortcutX11, TheSameCombinationUnderASecondTextIsRefused) {
    ASSERT_TRUE(service_->register_shortcut("Ctrl+Shift+K", seen_.handler()));
    for (const char* other : {"shift+CONTROL+KeyK", "CmdOrCtrl+Shift+Shift+k"}) {
        auto r = service_->register_shortcut(other, seen_.handler());
        ASSERT_FALSE(r) << other;
        EXPECT_EQ(r.error(), std::string("shortcut ") + other + " is already registered");
        EXPECT_TRUE(service_->is_registered(other));
    }
    // One X key behind two names.
    ASSERT_TRUE(service_->register_shortcut("Ctrl+MediaPlay", seen_.handler()));
    auto play_pause = service_->register_shortcut("Ctrl+MediaPlayPause", seen_.handler());
    ASSERT_FALSE(play_pause);
    EXPECT_EQ(play_pause.error(), "shortcut Ctrl+MediaPlayPause is already registered");
    auto bad = service_->register_shortcut("Ctrl+Shift+", seen_.handler());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid accelerator \"Ctrl+Shift+\": empty key name");
}

TEST_F(ShortcutX11, UnregisterStopsDelivery) {
    ASSERT_TRUE(service_->register_shortcut("Ctrl+Shift+U", seen_.handler()));
    xdotool({"key", "ctrl+shift+u"});
    EXPECT_EQ(seen_.wait_for(2).size(), 2u);
    ASSERT_TRUE(service_->unregister_shortcut("Control+Shift+U"));  // any text of the combination
    EXPECT_FALSE(service_->is_registered("Ctrl+Shift+U"));
    xdotool({"key", "ctrl+shift+u"});
    EXPECT_TRUE(seen_.quiet().empty());
    auto again = service_->unregister_shortcut("Ctrl+Shift+U");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "shortcut Ctrl+Shift+U is not registered");
    // Released for other clients too.
    Display* d = peer_.get();
    KeyCode u = XKeysymToKeycode(d, XK_u);
    XGrabKey(d, u, ControlMask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    XUngrabKey(d, u, ControlMask | ShiftMask, DefaultRootWindow(d));
    XSync(d, False);
}

TEST_F(ShortcutX11, AKeyboardRemappingGrabsTheNewKeyCode) {
    ASSERT_TRUE(service_->register_shortcut("Ctrl+Shift+J", seen_.handler()));
    Display* d = peer_.get();
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    const KeyCode old_kc = XKeysymToKeycode(d, XK_j);
    // Move "j" to a key code that has no symbol.
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, min_kc, max_kc - min_kc + 1, &per);
    int spare = 0;
    for (int kc = max_kc; kc >= min_kc && !spare; --kc) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(kc - min_kc) * per + i] == NoSymbol;
        if (empty) spare = kc;
    }
    std::vector<KeySym> old_row(map + (old_kc - min_kc) * per, map + (old_kc - min_kc + 1) * per);
    XFree(map);
    ASSERT_NE(spare, 0);
    KeySym j_row[2] = {XK_j, XK_J};
    KeySym none_row[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, spare, 2, j_row, 1);
    XChangeKeyboardMapping(d, old_kc, 2, none_row, 1);
    XSync(d, False);
    // The service sees MappingNotify and grabs again.
    auto events = seen_.press_until("ctrl+shift+j", 2);
    // Put the keyboard back before asserting.
    XChangeKeyboardMapping(d, old_kc, per, old_row.data(), 1);
    XChangeKeyboardMapping(d, spare, 2, none_row, 1);
    XSync(d, False);
    EXPECT_EQ(events, (std::vector<std::string>{"P Control+Shift+J", "R Control+Shift+J"}));
    EXPECT_EQ(seen_.press_until("ctrl+shift+j", 2).size(), 2u);
}

TEST_F(ShortcutX11, HandlersMayCallTheServiceFromItsThread) {
    // A handler that unregisters its own combination runs inline on the event thread.
    std::shared_ptr<gs::Service> service = service_;
    ASSERT_TRUE(service->register_shortcut("Ctrl+Shift+Y", [&, service](const std::string& s, gs::KeyState st) {
        seen_.handler()(s, st);
        if (st == gs::KeyState::Pressed) (void)service->unregister_shortcut("Ctrl+Shift+Y");
    }));
    xdotool({"key", "ctrl+shift+y"});
    EXPECT_EQ(seen_.wait_for(1), (std::vector<std::string>{"P Control+Shift+Y"}));
    EXPECT_FALSE(service->is_registered("Ctrl+Shift+Y"));
}

// The registry commands and the press handler over the real service: every tap is one
// "shortcut-triggered", and registering and unregistering while presses run never deadlocks.
TEST_F(ShortcutX11, RegistryCommandsAndPressesDoNotDeadlock) {
    auto previous = gs::set_service(service_);
    auto journal = std::make_shared<shortcut_test::Journal>();
    auto app = std::make_unique<App>(std::make_shared<AppConfig>());
    app->set_event_sink(std::make_shared<shortcut_test::JournalSink>(journal));
    auto state = std::make_shared<ShortcutState>();
    auto effects = std::make_shared<shortcut_test::FakeEffects>(journal);
    state->effects = effects;
    app->manage(state);
    app->manage(std::make_shared<NativeAudioRecorder>());
    auto call = [&](std::string_view name, const Json& payload) {
        return test_support::call_command(global_shortcuts_commands(), app.get(), name, payload);
    };

    ASSERT_TRUE(call("shortcut_register", Json::parse(R"({"config":{"accelerator":"CommandOrControl+Shift+K",
        "action":"toggle","enabled":true}})")));
    xdotool({"key", "ctrl+shift+k"});
    EXPECT_TRUE(journal->wait_for_count(4));
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"tone start", "event shortcut-triggered \"toggle\"",
                                                          "recorder start", "event recording-started {}"}));

    std::atomic<bool> presses_done{false};
    std::thread presser([&] {
        for (int i = 0; i < 15; ++i) xdotool({"key", "ctrl+shift+k"});
        presses_done = true;
    });
    // Registers and unregisters for as long as the presses go on (bounded).
    auto loop = std::async(std::launch::async, [&] {
        for (int i = 0; i < 2000 && !presses_done; ++i) {
            auto reg = call("shortcut_register",
                            Json::parse(R"({"config":{"accelerator":"Ctrl+Alt+J","action":"toggle","enabled":true}})"));
            if (!reg) return reg.error();
            auto unreg = call("shortcut_unregister", Json::parse(R"({"accelerator":"Ctrl+Alt+J"})"));
            if (!unreg) return unreg.error();
        }
        return std::string();
    });
    bool finished = loop.wait_for(60s) == std::future_status::ready;
    presser.join();
    ASSERT_TRUE(finished) << "register/unregister did not finish: deadlock";
    EXPECT_EQ(loop.get(), "");
    auto triggers = [](const std::vector<std::string>& entries) {
        size_t n = 0;
        for (const auto& e : entries) n += e == "event shortcut-triggered \"toggle\"";
        return n;
    };
    EXPECT_TRUE(journal->wait_until([&](const auto& entries) { return triggers(entries) >= 15; }));
    size_t triggered = 0;
    for (const auto& e : journal->take()) triggered += e == "event shortcut-triggered \"toggle\"";
    EXPECT_EQ(triggered, 15u);
    ASSERT_TRUE(call("shortcut_unregister", Json::parse(R"({"accelerator":"CommandOrControl+Shift+K"})")));
    gs::set_service(previous);
}

namespace {
std::atomic<int> g_foreign_errors{0};
int count_foreign_error(Display*, XErrorEvent*) {
    ++g_foreign_errors;
    return 0;
}
}  // namespace

// Xlib's error handler is process-wide: errors of other displays (GDK's in the host) still reach
// the handler installed before, while the service keeps seeing its own BadAccess.
TEST_F(ShortcutX11, ErrorsOfOtherDisplaysReachThePreviousHandler) {
    XErrorHandler before = XSetErrorHandler(&count_foreign_error);
    Display* d = peer_.get();
    KeyCode g = XKeysymToKeycode(d, XK_g);
    XGrabKey(d, g, ControlMask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    auto r = service_->register_shortcut("Ctrl+Shift+G", seen_.handler());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "shortcut Ctrl+Shift+G is already registered by another application");
    EXPECT_EQ(g_foreign_errors.load(), 0);
    // An error on the other display: a window that does not exist.
    XWindowAttributes attributes;
    XGetWindowAttributes(d, 0x7ffffff0, &attributes);
    XSync(d, False);
    EXPECT_EQ(g_foreign_errors.load(), 1);
    XUngrabKey(d, g, ControlMask | ShiftMask, DefaultRootWindow(d));
    XSync(d, False);
    XSetErrorHandler(before);
}

namespace {

// Calls a platform command of the service and waits for its answer: "ok <json>" or "error <json>".
std::string platform_call(const ipc::PlatformCommands& commands, App& app, const std::string& name,
                          const std::string& payload) {
    auto answer = test_support::call_platform(commands, app, "plugin:global-shortcut|" + name, Json::parse(payload),
                                              "main", 10s);
    if (!answer.found) return "no such command";
    if (!answer.answered) return "no answer";
    return (answer.ok ? "ok " : "error ") + answer.body;
}

}  // namespace

TEST_F(ShortcutX11, PlatformCommandsOfThePage) {
    auto journal = std::make_shared<shortcut_test::Journal>();
    App app(std::make_shared<AppConfig>());
    app.set_event_sink(std::make_shared<shortcut_test::JournalSink>(journal));
    ipc::PlatformCommands commands;
    gs::install(commands, app);

    EXPECT_EQ(platform_call(commands, app, "register", R"({"shortcuts":["Ctrl+Shift+P"]})"), "ok null");
    EXPECT_EQ(platform_call(commands, app, "is_registered", R"({"shortcut":"control+shift+KeyP"})"), "ok true");
    xdotool({"key", "ctrl+shift+p"});
    EXPECT_TRUE(journal->wait_for_count(2));
    EXPECT_EQ(journal->take(),
              (std::vector<std::string>{R"(event global-shortcut://event {"shortcut":"Ctrl+Shift+P","state":"Pressed"})",
                                        R"(event global-shortcut://event {"shortcut":"Ctrl+Shift+P","state":"Released"})"}));

    // All or nothing: the second text is taken already, so the first is released again.
    EXPECT_EQ(platform_call(commands, app, "register", R"({"shortcuts":["Ctrl+Shift+O","Shift+Ctrl+P"]})"),
              R"(error "shortcut Shift+Ctrl+P is already registered")");
    EXPECT_EQ(platform_call(commands, app, "is_registered", R"({"shortcut":"Ctrl+Shift+O"})"), "ok false");
    EXPECT_EQ(platform_call(commands, app, "register", R"({"shortcuts":"Ctrl+Shift+O"})"), "ok null");
    EXPECT_EQ(platform_call(commands, app, "register", R"({"shortcuts":["Ctrl+Shift+"]})"),
              R"(error "invalid accelerator \"Ctrl+Shift+\": empty key name")");
    EXPECT_EQ(platform_call(commands, app, "register", R"({})").substr(0, 6), "error ");

    // The page cannot take away a combination the shortcut registry holds.
    // Its releases mark the journal: presses are handled in order, so a press made before one
    // of them has been handled once the mark is there.
    ASSERT_TRUE(gs::service().register_shortcut("Ctrl+Shift+I", [journal](const std::string&, gs::KeyState st) {
        if (st == gs::KeyState::Released) journal->add("mark");
    }));
    EXPECT_EQ(platform_call(commands, app, "unregister", R"({"shortcuts":["Ctrl+Shift+I"]})"),
              R"(error "shortcut \"Ctrl+Shift+I\" was not registered by the page")");
    EXPECT_EQ(platform_call(commands, app, "is_registered", R"({"shortcut":"Ctrl+Shift+I"})"), "ok true");

    EXPECT_EQ(platform_call(commands, app, "unregister", R"({"shortcuts":["Control+Shift+P","Ctrl+Shift+O"]})"), "ok null");
    EXPECT_EQ(platform_call(commands, app, "is_registered", R"({"shortcut":"Ctrl+Shift+P"})"), "ok false");
    xdotool({"key", "ctrl+shift+p"});
    xdotool({"key", "ctrl+shift+i"});
    EXPECT_TRUE(journal->wait_for_count(1));
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"mark"}));
    ASSERT_TRUE(gs::service().unregister_shortcut("Ctrl+Shift+I"));
    gs::set_service(nullptr);
}
