// The clipboard commands on real Wayland compositors: a headless sway, which offers the wlroots
// data-control protocol (copies and reads need no focus; wl-copy and wl-paste are the other
// applications), and a headless mutter, which has no data-control and takes a selection only
// from the focused client (a copy without the focus is an error, never true).
#include <gtest/gtest.h>

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "capture_support.hpp"
#include "commands/clipboard.hpp"
#include "commands/clipboard_wayland.hpp"
#include "shell/core/app.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fed_program.hpp"
#include "tests/support/glib_main_thread.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "util/process.hpp"

using namespace corvanta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Keeps the variables a test changes and puts them back after it.
class EnvGuard {
public:
    // Clearing the variables keeps the desktop session of whoever runs the tests out of reach.
    // Values are copied before the unset, and nullopt marks a variable that did not exist.
    EnvGuard() {
        for (const char* v : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DISPLAY", "GDK_BACKEND"}) {
            const char* value = std::getenv(v);
            saved_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(v);
        }
    }
    // A variable that was absent is removed again instead of being left behind empty, since a test
    // may have set it meanwhile.
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The time limit keeps a paste from blocking the test for good when the owner of the selection
// does not deliver its data.
process::RunOptions quick() {
    process::RunOptions options;
    options.timeout = 10s;
    return options;
}

// What wl-paste shows (no newline added), or nullopt when it fails.
std::optional<std::string> wl_paste(const std::string& type = {}) {
    // Without a type, wl-paste picks one from the offer itself. A failed start and an unsuccessful
    // exit both give nullopt, which compares unequal to any text, so the result can be polled
    // directly in wait_until.
    std::vector<std::string> argv{"wl-paste", "-n"};
    if (!type.empty()) argv.insert(argv.end(), {"-t", type});
    auto out = process::run(argv, quick());
    if (!out || !out->status.success()) return std::nullopt;
    return out->stdout_text;
}

// Another application holding the selection: wl-copy in the foreground until stopped.
class WlCopy : public test_support::FedProgram {
public:
    // argv_of is static because it runs before the base class is constructed.
    explicit WlCopy(const std::string& data, const std::string& type = {}) : FedProgram(argv_of(type), data) {}

private:
    static std::vector<std::string> argv_of(const std::string& type) {
        // By default wl-copy forks into the background and its first process ends. In the
        // foreground the started process itself holds the selection, so stopping it also gives the
        // selection up.
        std::vector<std::string> argv{"wl-copy", "--foreground"};
        if (!type.empty()) argv.insert(argv.end(), {"-t", type});
        return argv;
    }
};

// Runs the clipboard commands in this process against a sway of its own. Members are destroyed in
// reverse order: state and app go first, then the compositor, and env_ last, so the variables are
// restored only once sway has stopped.
class DataControlClipboard : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"sway", "wl-copy", "wl-paste"})
            if (!process::find_in_path(p)) GTEST_SKIP() << p << " is not installed";
        if (::geteuid() == 0 && !process::find_in_path("setpriv")) GTEST_SKIP() << "setpriv is needed to leave root";
        sway_ = std::make_unique<capture_test::HeadlessSway>("output HEADLESS-1 resolution 640x480\n", 1);
        ASSERT_TRUE(sway_->running());
        // Must come before the first command or wl-paste call, as both look up the compositor
        // through these variables.
        sway_->use();
        app_.manage(state_);
    }

    Expected<Json> call(const std::string& name, Json args = Json::object()) {
        return test_support::call_command(clipboard_commands(), app_, name, std::move(args));
    }
    // Returns a copy taken under the lock, so a test can compare it without holding the mutex.
    std::optional<std::string> last_text() {
        std::lock_guard lock(state_->mutex);
        return state_->last_text;
    }

    EnvGuard env_;
    std::unique_ptr<capture_test::HeadlessSway> sway_;
    App app_{std::make_shared<AppConfig>()};
    std::shared_ptr<ClipboardState> state_ = std::make_shared<ClipboardState>();
};

TEST_F(DataControlClipboard, ACopyWithNoInputEverGivenIsTheSelection) {
    // Confirms that the test really exercises the data-control path; without the protocol a copy
    // would need the focus, which no window has here.
    ASSERT_TRUE(clipboard::wayland::data_control()) << "sway offers data-control";
    const std::string text = "héllo ✓ clipboard";
    auto r = call("clipboard_copy", Json({{"content", text}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), "true");
    EXPECT_EQ(last_text(), text);
    // Served after the command has returned, to every reader and under the usual text types.
    EXPECT_EQ(wl_paste(), text);
    EXPECT_EQ(wl_paste("text/plain"), text);
    EXPECT_EQ(wl_paste("UTF8_STRING"), text);

    // The host reads its own selection back through the compositor.
    auto read = call("clipboard_read");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["text"], text);
    EXPECT_TRUE((*read)["image"].is_null());

    // A second copy replaces the first.
    ASSERT_TRUE(call("clipboard_copy", Json({{"content", "second"}})));
    EXPECT_EQ(wl_paste(), "second");
}

TEST_F(DataControlClipboard, ReadsWhatAnotherApplicationCopied) {
    ASSERT_TRUE(call("clipboard_copy", Json({{"content", "ours"}})));
    {
        WlCopy other("theirs ✓");
        // The other program takes the selection at some moment after its start. Reading at once
        // could still return "ours", so the test waits until wl-paste sees the change.
        ASSERT_TRUE(test_support::wait_until([] { return wl_paste() == "theirs ✓"; }, 30s, 20ms));
        auto read = call("clipboard_read");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ((*read)["text"], "theirs ✓");
        EXPECT_EQ(last_text(), "theirs ✓");
    }

    // An image only: its pixels, and no text.
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
    std::vector<uint8_t> rgba;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Pixbuf rows may be padded beyond the 12 bytes of three pixels, so the address goes
            // through the rowstride, while rgba is filled without gaps.
            guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * 4;
            // The pixels all differ: x 2, y 1 gives 80, 90, 7, 202. As alpha stays between 200 and
            // 202, a dropped or premultiplied alpha channel would show in the comparison.
            uint8_t px[4] = {static_cast<uint8_t>(40 * x), static_cast<uint8_t>(90 * y), 7, static_cast<uint8_t>(200 + x)};
            std::copy(px, px + 4, p);
            rgba.insert(rgba.end(), px, px + 4);
        }
    }
    gchar* png = nullptr;
    gsize png_size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pb, &png, &png_size, "png", nullptr, nullptr));
    g_object_unref(pb);
    // The PNG contains zero bytes, so the string is built with its explicit size. It owns a copy,
    // which allows the GLib buffer to be freed right after.
    WlCopy image(std::string(png, png_size), "image/png");
    g_free(png);
    // Both conditions are needed: the image must be on offer and no text may be left, or the read
    // below could find text from an earlier selection.
    ASSERT_TRUE(test_support::wait_until([] { return wl_paste("image/png").has_value() && !wl_paste("text/plain"); },
                                         30s, 20ms));
    ::testing::internal::CaptureStdout();
    auto read = call("clipboard_read");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE((*read)["text"].is_null());
    EXPECT_EQ((*read)["image"].get<std::vector<uint8_t>>(), rgba);
    // Reading an image leaves the remembered text alone; it is still the one from the previous
    // read.
    EXPECT_EQ(last_text(), "theirs ✓");
    EXPECT_NE(printed.find("[Clipboard] No text content available\n"), std::string::npos) << printed;
}

// Texts far beyond a pipe's buffer go out and come in whole.
TEST_F(DataControlClipboard, LargeTextsGoBothWays) {
    std::string big;
    // Grows to at least 3 MiB, 3145728 bytes. The running number makes a lost or repeated block
    // visible, and the three-byte character can fall across the border of two chunks.
    for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + " ✓\n";
    ASSERT_TRUE(call("clipboard_copy", Json({{"content", big}})));
    auto pasted = wl_paste();
    ASSERT_TRUE(pasted);
    // Compared as a plain condition so that a failure prints the two sizes instead of megabytes of
    // text.
    EXPECT_TRUE(*pasted == big) << pasted->size() << " of " << big.size() << " bytes";

    std::string theirs = big + "theirs";
    WlCopy other(theirs);
    // The waiting condition compares the full text, which differs from our own earlier copy only
    // by its last six bytes.
    ASSERT_TRUE(test_support::wait_until([&] { return wl_paste() == theirs; }, 30s, 20ms));
    auto read = call("clipboard_read");
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE((*read)["text"] == theirs);
}

TEST_F(DataControlClipboard, ThePermissionProbeWritesAndReads) {
    // Gives the probe a selection of ours to start from. Only its answer is checked, not what the
    // clipboard holds afterwards.
    ASSERT_TRUE(call("clipboard_copy", Json({{"content", "before the probe"}})));
    auto r = call("clipboard_recheck_permissions");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), "true");
}

TEST_F(DataControlClipboard, AGoneCompositorIsAnErrorAndANewOneIsUsed) {
    ASSERT_TRUE(call("clipboard_copy", Json({{"content", "first sway"}})));
    // The old compositor is fully stopped before the next one starts. The new one has another
    // runtime directory, so use() has to be called again.
    sway_.reset();
    ::unsetenv("WAYLAND_DISPLAY");
    sway_ = std::make_unique<capture_test::HeadlessSway>("output HEADLESS-1 resolution 640x480\n", 1);
    ASSERT_TRUE(sway_->running());
    sway_->use();
    // The app and this process are the same as for the first copy. Anything still tied to the
    // stopped sway is useless now; the copy can only arrive by reaching the new one.
    auto r = call("clipboard_copy", Json({{"content", "second sway"}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(wl_paste(), "second sway");
}

// ---- mutter: no data-control, focus required -------------------------------------------

using test_support::GlibMainThread;
using test_support::off_main;

// mutter as a headless Wayland compositor with a virtual monitor, on a bus of its own.
class HeadlessMutter {
public:
    HeadlessMutter() {
        runtime_ = std::make_unique<test_support::TempDir>("clipboard-mutter");
        ::chmod(runtime_->path().c_str(), 0700);
        // The bus comes up before mutter is spawned and goes down after mutter has been waited
        // for, so it is there for the whole life of the process.
        bus_.up();
        process::SpawnOptions options;
        options.pipe_stdout = options.pipe_stderr = false;
        options.extra_env = {"XDG_RUNTIME_DIR=" + runtime_->path().string(), "DISPLAY=", "WAYLAND_DISPLAY="};
        auto child = process::Child::spawn({"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=mutter-test",
                                            "--virtual-monitor", "800x600"},
                                           options);
        if (!child) return;
        child_ = std::move(child).value();
        // Ends early if mutter exits, to avoid sitting out the 30 seconds. The outcome is not
        // kept; running() examines both conditions again.
        test_support::wait_until([&] { return fs::exists(runtime_->path() / "mutter-test") || child_->try_wait(); }, 30s);
    }
    ~HeadlessMutter() {
        if (child_) {
            (void)child_->signal(SIGTERM);
            // Mutter gets ten seconds to end by itself and is killed after that. The wait that
            // follows collects the process in either case.
            if (!test_support::wait_until([&] { return child_->try_wait().has_value(); }, 10s)) (void)child_->kill();
            child_->wait();
        }
        bus_.down();
    }
    // The socket alone proves little, as its file can outlive a process that crashed, so the
    // process must be alive too.
    bool running() { return child_ && !child_->try_wait() && fs::exists(runtime_->path() / "mutter-test"); }
    void use() const {
        ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", "mutter-test", 1);
    }

private:
    std::unique_ptr<test_support::TempDir> runtime_;
    test_support::PrivateBus bus_;
    std::unique_ptr<process::Child> child_;
};

TEST(FocusClipboard, ACopyWithoutTheFocusIsRefusedWhereThereIsNoDataControl) {
    if (!process::find_in_path("mutter")) GTEST_SKIP() << "mutter is not installed";
    if (!process::find_in_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    // Declared before mutter and therefore destroyed after it: the old variables return when the
    // compositor is gone.
    EnvGuard env;
    HeadlessMutter mutter;
    ASSERT_TRUE(mutter.running()) << "mutter did not start";
    mutter.use();
    ::setenv("GDK_BACKEND", "wayland", 1);
    // No accessibility bus here; its bridge would keep the strings of a failed set-up.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // GTK opens its display here from the environment, so use() and the backend choice have to
    // precede it.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "cannot open mutter's display";
    // GTK's connection closes before mutter stops (GTK ends the process when its display goes).
    struct CloseDisplay {
        // Being declared after mutter, this object is destroyed before it. The app and the state
        // below are declared later still and go before the display closes.
        ~CloseDisplay() { gdk_display_close(gdk_display_get_default()); }
    } close_display;
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));
    auto control = clipboard::wayland::data_control();
    // The counterpart of the check on sway: it shows that the refusal below comes from the path
    // that depends on the focus.
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error(), "the compositor does not offer the wlroots data-control protocol");

    App app{std::make_shared<AppConfig>()};
    app.set_main_thread(std::make_shared<GlibMainThread>());
    auto state = std::make_shared<ClipboardState>();
    app.manage(state);
    // The command runs off the main thread, while GTK was initialised on this one; the
    // GlibMainThread given to the app is its way back here.
    auto r = off_main([&] {
        return test_support::call_command(clipboard_commands(), app, "clipboard_copy", Json({{"content", "lost"}}));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to set clipboard content: no window of this program has the keyboard focus, which the "
              "compositor requires for a copy");
    std::lock_guard lock(state->mutex);
    // A refused copy must not be remembered either, or the state would claim a text that never
    // reached the clipboard.
    EXPECT_FALSE(state->last_text);
}

}  // namespace
