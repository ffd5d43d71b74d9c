// The real host under the test display: commands, refusals, events, the log event, window
// commands under a window manager, the deep-link relay, and the single-instance switch.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/host_test.hpp"
#include "tests/support/file_text.hpp"

namespace corvanta::e2e {
namespace {

class ShellE2E : public HostTest {};

TEST_F(ShellE2E, SystemCommandResolvesWithItsValue) {
    start();
    auto r = invoke("get_update_status");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.dump(), R"({"available":false,"current_version":"1.4.0","latest_version":null,"info":null})");
    auto version = invoke("plugin:app|version");
    ASSERT_TRUE(version.ok) << version.error;
    EXPECT_EQ(version.value, "1.4.0");

    // The log file exists, private to the user; the tray icon was handed over as a PNG file.
    auto log_file = host->data_dir() / "com.corvanta.desktop" / "logs" / "Nuvik.log";
    struct stat st {};
    ASSERT_EQ(::stat(log_file.c_str(), &st), 0) << log_file;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto icon = host->home() / "cache" / "com.corvanta.desktop" / "tray" / "tray-icon-main.png";
    std::ifstream png(icon, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << icon;
}

TEST_F(ShellE2E, SettingsFileThatDoesNotParseIsLeftUntouched) {
    char templ[] = "/tmp/nuvik-settings-XXXXXX";
    std::filesystem::path base = mkdtemp(templ);
    auto dir = base / "config" / "com.corvanta.desktop";
    std::filesystem::create_directories(dir);
    const std::string broken = "{\"theme\": \"dark\",, \xff";
    std::ofstream(dir / "settings.json", std::ios::binary) << broken;
    host = Host::start(server, HostOptions{{}, base, {}});
    ASSERT_TRUE(host);
    ASSERT_TRUE(server.wait_ready("main"));
    EXPECT_TRUE(invoke("get_update_status").ok);
    // Once the host has ended, no save can still be on its way.
    host.reset();
    EXPECT_EQ(test_support::read_file(dir / "settings.json"), broken);
    std::filesystem::remove_all(base);
}

// A settings file that would block the start (a pipe) or never end (a link to /dev/zero) is
// refused without reading it; the host starts and the file stays as it was.
TEST_F(ShellE2E, SettingsFileThatIsNoRegularFileDoesNotStopTheStart) {
    const std::vector<std::string> kinds = {"fifo", "zero"};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind);
        char templ[] = "/tmp/nuvik-settings-XXXXXX";
        std::filesystem::path base = mkdtemp(templ);
        auto dir = base / "config" / "com.corvanta.desktop";
        std::filesystem::create_directories(dir);
        auto settings = dir / "settings.json";
        if (kind == "fifo") ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
        else std::filesystem::create_symlink("/dev/zero", settings);
        FixtureServer own_server;
        auto own_host = Host::start(own_server, HostOptions{{}, base, {}});
        ASSERT_TRUE(own_host);
        ASSERT_TRUE(own_server.wait_ready("main")) << own_host->stderr_text();
        EXPECT_TRUE(own_server.eval("main", "return await ipc.invoke('get_update_status', {});").ok);
        own_host.reset();
        if (kind == "fifo") EXPECT_TRUE(std::filesystem::is_fifo(settings));
        else EXPECT_EQ(std::filesystem::read_symlink(settings), "/dev/zero");
        std::filesystem::remove_all(base);
    }
}

TEST_F(ShellE2E, RefusalsCarryTheExactTexts) {
    start();
    struct Case {
        const char* command;
        const char* args;
        const char* text;
    } cases[] = {
        {"Login", "{}", "Command Login not found"},
        {"login ", "{}", "Command login  not found"},
        {"set_always_on_top", "{}",
         "invalid args `alwaysOnTop` for command `set_always_on_top`: command set_always_on_top missing required key "
         "alwaysOnTop"},
        {"set_always_on_top", "{alwaysOnTop: 'yes'}",
         "invalid args `alwaysOnTop` for command `set_always_on_top`: invalid type: string \"yes\", expected a boolean"},
        {"plugin:fs|read_file", "{}", "Command plugin:fs|read_file not allowed by ACL"},
        // The opener's scope refuses what it does not list, before anything is launched.
        {"plugin:opener|open_url", "{url: 'file:///etc/passwd'}", "Not allowed to open url file:///etc/passwd"},
        // A NUL byte in a path is refused, never taken as the end of a shorter path.
        {"plugin:opener|reveal_item_in_dir", "{path: '/tmp\\u0000x'}", "file name contained an unexpected NUL byte"},
        {"native_audio_read_file", "{filePath: '/etc/hostname\\u0000.bak'}",
         "Failed to read recording file: file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        auto r = invoke(c.command, c.args);
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.value, c.text) << c.command;
    }
}

TEST_F(ShellE2E, CallsWithoutTheInvokeKeyAreRefused) {
    start();
    // A page script that calls the scheme itself has no key; a guessed key fails the same way.
    auto raw = server.eval("main", R"JS(
        async function call(headers) {
          const r = await fetch('ipc://localhost/get_update_status', {method: 'POST', headers, body: '{}'});
          return {status: r.status, body: await r.json()};
        }
        return [await call({'Content-Type': 'application/json'}),
                await call({'Content-Type': 'application/json', 'X-Invoke-Key': 'aaaaaaaaaaaaaaaaaaaa'})];
    )JS");
    ASSERT_TRUE(raw.ok) << raw.error;
    EXPECT_EQ(raw.value[0]["status"], 403);
    EXPECT_EQ(raw.value[0]["body"], "IPC request refused: missing invoke key");
    EXPECT_EQ(raw.value[1]["status"], 403);
    EXPECT_EQ(raw.value[1]["body"], "IPC request refused: invalid invoke key");
    // The page API itself exposes no key.
    auto props = server.eval("main", "return Object.getOwnPropertyNames(window.__NUVIK_IPC__).sort();");
    ASSERT_TRUE(props.ok) << props.error;
    EXPECT_EQ(props.value.dump(), R"(["__emit","invoke","listen"])");
}

TEST_F(ShellE2E, GettersOnObjectPrototypeNeverSeeTheInvokeKey) {
    start();
    // Every member a request init may have, and the iterator fetch looks for on a headers object:
    // a getter on Object.prototype receives whichever object the lookup fell through from.
    auto r = server.eval("main", R"JS(
        const members = ['body', 'cache', 'credentials', 'duplex', 'headers', 'integrity', 'keepalive',
                         'method', 'mode', 'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal',
                         'window', Symbol.iterator];
        const seen = [];
        for (const m of members) {
          Object.defineProperty(Object.prototype, m, {
            get() { seen.push(this); return undefined; }, configurable: true,
          });
        }
        let value;
        try {
          value = await ipc.invoke('get_update_status');
        } finally {
          for (const m of members) delete Object.prototype[m];
        }
        const leaks = [];
        for (const self of seen) {
          let text = '';
          try { text = JSON.stringify(self) || ''; } catch (e) {}
          let named = false;
          try { named = self instanceof Headers && self.has('X-Invoke-Key'); } catch (e) {}
          if (named || /invoke-key/i.test(text)) leaks.push(text);
        }
        return {value, seen: seen.length, leaks};
    )JS");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["leaks"].dump(), "[]");
    EXPECT_EQ(r.value["value"]["available"], false);  // the call itself still works
}

// Deep values from the page are refused where they enter; byte arrays in an event payload reach
// the listener as the numbers they were.
TEST_F(ShellE2E, EventPayloadsFromThePage) {
    start();
    auto listening = server.eval("main", "await harness.listen('payload-test'); return true;");
    ASSERT_TRUE(listening.ok) << listening.error;
    for (int depth : {45000, 200}) {
        auto deep = server.eval("main", "let v = []; for (let i = 1; i < " + std::to_string(depth) +
                                            "; i++) v = [v];"
                                            "return await ipc.invoke('plugin:event|emit', {event: 'x', payload: v});");
        EXPECT_FALSE(deep.ok) << depth;
        EXPECT_EQ(deep.value, "IPC request refused: the body is not valid JSON: recursion limit exceeded") << depth;
    }
    const std::string payload = R"({"data":[0,1,255],"long":[)" + [] {
        std::string out;
        for (int i = 0; i < 100; ++i) out += (i ? "," : "") + std::to_string(i * 7 % 256);
        return out;
    }() + R"(],"mixed":[1,256,-1,2.5],"nested":[[3,4],[]]})";
    auto emitted = server.eval("main", "return await ipc.invoke('plugin:event|emit', {event: 'payload-test', payload: " +
                                           payload + "});");
    ASSERT_TRUE(emitted.ok) << emitted.error;
    auto ev = server.wait_event("main", "payload-test");
    ASSERT_TRUE(ev.has_value()) << "the event did not arrive";
    EXPECT_EQ(ev->payload.dump(), Json::parse(payload).dump());
}

TEST_F(ShellE2E, PagesOfOtherOriginsAndFramesGetNoPageApi) {
    start();
    // A frame inside the interface page: the script is for the top frame only.
    auto frame = server.eval("main", R"JS(
        const f = document.createElement('iframe');
        f.src = '/fixtures/sample/index.html';
        await new Promise((r) => { f.onload = r; document.body.appendChild(f); });
        return Object.prototype.hasOwnProperty.call(f.contentWindow, '__NUVIK_IPC__');
    )JS");
    ASSERT_TRUE(frame.ok) << frame.error;
    EXPECT_EQ(frame.value, false);

    // Another origin (same host, another port) loaded in the main window.
    FixtureServer other;
    ASSERT_TRUE(server.navigate("main", other.origin(), other));
    EXPECT_FALSE(other.page_has_api("main"));
    auto raw = other.eval("main", R"JS(
        const r = await fetch('ipc://localhost/get_update_status', {method: 'POST', body: '{}'});
        return {status: r.status, body: await r.json()};
    )JS");
    ASSERT_TRUE(raw.ok) << raw.error;
    EXPECT_EQ(raw.value["status"], 403);
    EXPECT_EQ(raw.value["body"], "IPC request refused: missing invoke key");
}

TEST_F(ShellE2E, EventEmittedNativelyReachesTheListeningPage) {
    start();
    ASSERT_TRUE(server.eval("main", "await harness.listen('oauth-error'); return true;").ok);
    auto r = invoke("emit_oauth_error", "{error: 'denied \u2028 <b>'}");
    ASSERT_TRUE(r.ok) << r.error;
    auto ev = server.wait_event("main", "oauth-error");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload, "denied \u2028 <b>");
}

TEST_F(ShellE2E, DebugRecordArrivesAsLogEventWithLevelTwo) {
    start();
    ASSERT_TRUE(server.eval("main", "await harness.listen('log://log'); return true;").ok);
    auto r = invoke("plugin:event|emit", "{event: 'test:log-debug', payload: 'probe record 42'}");
    ASSERT_TRUE(r.ok) << r.error;
    auto ev = server.wait_event("main", "log://log", 15s, [](const Json& p) {
        return p.is_object() && p.value("message", "").find("probe record 42") != std::string::npos;
    });
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload["level"], 2);
    std::regex line(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[corvanta::shell\]\[DEBUG\] probe record 42$)");
    EXPECT_TRUE(std::regex_match(ev->payload["message"].get<std::string>(), line)) << ev->payload.dump();
    // The same record is in the log file and on standard output.
    EXPECT_TRUE(eventually([&] { return host->stdout_text().find("[DEBUG] probe record 42") != std::string::npos; }));
}

TEST_F(ShellE2E, DeepLinkThroughTheSeamGivesOauthCallback) {
    start();
    ASSERT_TRUE(server.eval("main", "await harness.listen('oauth-callback'); return true;").ok);
    auto r = invoke("plugin:event|emit",
                    "{event: 'test:deep-link', payload: ['nuvik://auth/oauth/callback?code=a+b%21&state=s1', "
                    "'https://example.com/other', 'https://example.com/oauth/x/../callback?code=2&state=']}");
    ASSERT_TRUE(r.ok) << r.error;
    auto first = server.wait_event("main", "oauth-callback");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.dump(), R"({"code":"a b!","state":"s1"})");
    auto second = server.wait_event("main", "oauth-callback");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload.dump(), R"({"code":"2","state":""})");
}

// The window manager's view of the window: _NET_WM_STATE as xprop prints it.
std::string wm_state(const std::string& window) { return run_tool({"xprop", "-id", window, "_NET_WM_STATE"}); }

bool has_state(const std::string& window, const std::string& atom) {
    return wm_state(window).find(atom) != std::string::npos;
}

TEST_F(ShellE2E, WindowCommandsChangeTheWindow) {
    start();
    std::string window = host->x_window();
    ASSERT_FALSE(window.empty()) << "no X window for the host";

    auto max = invoke("maximize_window");
    ASSERT_TRUE(max.ok) << max.error;
    EXPECT_EQ(max.value, true);
    EXPECT_TRUE(eventually([&] { return has_state(window, "_NET_WM_STATE_MAXIMIZED_VERT"); })) << wm_state(window);

    auto on = invoke("toggle_fullscreen");
    ASSERT_TRUE(on.ok) << on.error;
    EXPECT_EQ(on.value, true);
    EXPECT_TRUE(eventually([&] { return has_state(window, "_NET_WM_STATE_FULLSCREEN"); })) << wm_state(window);
    auto off = invoke("toggle_fullscreen");
    ASSERT_TRUE(off.ok) << off.error;
    EXPECT_EQ(off.value, false);
    EXPECT_TRUE(eventually([&] { return !has_state(window, "_NET_WM_STATE_FULLSCREEN"); })) << wm_state(window);

    auto above = invoke("set_always_on_top", "{alwaysOnTop: true}");
    ASSERT_TRUE(above.ok) << above.error;
    EXPECT_TRUE(eventually([&] { return has_state(window, "_NET_WM_STATE_ABOVE"); })) << wm_state(window);
    ASSERT_TRUE(invoke("set_always_on_top", "{alwaysOnTop: false}").ok);
    EXPECT_TRUE(eventually([&] { return !has_state(window, "_NET_WM_STATE_ABOVE"); })) << wm_state(window);

    auto min = invoke("minimize_window");
    ASSERT_TRUE(min.ok) << min.error;
    EXPECT_TRUE(eventually([&] { return has_state(window, "_NET_WM_STATE_HIDDEN"); })) << wm_state(window);
}

TEST_F(ShellE2E, TwoQuickTogglesAreTwoStateChanges) {
    start();
    std::string window = host->x_window();
    ASSERT_FALSE(window.empty());
    // Both calls are in flight together, before the window manager confirms the first.
    auto both = server.eval("main", R"JS(
        return await Promise.all([ipc.invoke('toggle_fullscreen'), ipc.invoke('toggle_fullscreen')]);
    )JS");
    ASSERT_TRUE(both.ok) << both.error;
    ASSERT_EQ(both.value.size(), 2u);
    EXPECT_NE(both.value[0], both.value[1]) << both.value.dump();
    // The second undid the first: the window ends up not full screen.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(eventually([&] { return !has_state(window, "_NET_WM_STATE_FULLSCREEN"); })) << wm_state(window);
    auto third = invoke("toggle_fullscreen");
    EXPECT_EQ(third.value, true);
}

TEST_F(ShellE2E, WindowBoundsArePhysicalOuterPixelsAndMayBeNegative) {
    start();
    std::string window = host->x_window();
    ASSERT_FALSE(window.empty());
    auto r = invoke("get_window_bounds");
    ASSERT_TRUE(r.ok) << r.error;
    auto keys = std::vector<std::string>{};
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "width", "height"}));
    // 1200 x 800 inside, plus the frame of the window manager.
    EXPECT_GE(r.value["width"].get<int>(), 1200);
    EXPECT_GE(r.value["height"].get<int>(), 800);
    EXPECT_LT(r.value["width"].get<int>(), 1300);
    EXPECT_LT(r.value["height"].get<int>(), 900);

    // Moved partly off the left edge of the screen.
    run_tool({"xdotool", "windowmove", window, "-60", "40"});
    Json moved;
    EXPECT_TRUE(eventually([&] {
        auto b = invoke("get_window_bounds");
        moved = b.value;
        return b.ok && b.value["x"] == -60 && b.value["y"] == 40;
    })) << moved.dump();
    EXPECT_EQ(moved["width"], r.value["width"]);
}

TEST_F(ShellE2E, WindowBoundsDoubleAtScaleFactorTwo) {
    start({"GDK_SCALE=2"});
    ASSERT_FALSE(host->x_window().empty());
    auto r = invoke("get_window_bounds");
    ASSERT_TRUE(r.ok) << r.error;
    auto scale = invoke("plugin:window|scale_factor");
    EXPECT_EQ(scale.value, 2.0);
    // 2400 x 1600 physical pixels inside, plus the frame.
    EXPECT_GE(r.value["width"].get<int>(), 2400);
    EXPECT_GE(r.value["height"].get<int>(), 1600);
    EXPECT_LT(r.value["width"].get<int>(), 2600);
    EXPECT_LT(r.value["height"].get<int>(), 1800);
    EXPECT_EQ(r.value["width"].get<int>() % 2, 0);
    EXPECT_EQ(r.value["x"].get<int>() % 2, 0);
}

TEST_F(ShellE2E, MeetingOverlayIsATransparentKeepAboveWindowWithItsOwnPermissions) {
    start();
    std::string main_window = host->x_window();
    ASSERT_FALSE(main_window.empty());
    auto created = invoke("meeting_create_overlay");
    ASSERT_TRUE(created.ok) << created.error;
    ASSERT_TRUE(server.wait_ready("meeting-overlay")) << host->stdout_text();
    EXPECT_TRUE(server.page_has_api("meeting-overlay"));
    auto again = invoke("meeting_create_overlay");  // the label is taken: no second window
    EXPECT_EQ(again.value.dump(), R"({"message":"Overlay already exists","success":true})");

    std::string overlay = host->x_window("Meeting Overlay");
    ASSERT_FALSE(overlay.empty());
    EXPECT_TRUE(eventually([&] {
        auto st = wm_state(overlay);
        return st.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
               st.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
               st.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
    })) << wm_state(overlay);
    // A 32-bit visual (transparent), no frame, not focused when it appeared.
    EXPECT_NE(run_tool({"xwininfo", "-id", overlay}).find("Depth: 32"), std::string::npos);
    EXPECT_NE(run_tool({"xprop", "-id", overlay, "_NET_FRAME_EXTENTS"}).find("= 0, 0, 0, 0"), std::string::npos);
    EXPECT_EQ(run_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).find(overlay.substr(2)), std::string::npos);

    // 320 x 180 at (screen width - 370, 80), and the move commands move it by 10 physical pixels.
    auto bounds = server.eval("meeting-overlay", "return await ipc.invoke('get_window_bounds');");
    ASSERT_TRUE(bounds.ok) << bounds.error;
    EXPECT_EQ(bounds.value["width"], 320);
    EXPECT_EQ(bounds.value["height"], 180);
    EXPECT_EQ(bounds.value["y"], 80);
    int x = bounds.value["x"].get<int>();
    ASSERT_TRUE(invoke("meeting_move_overlay_left").ok);
    EXPECT_TRUE(eventually([&] {
        auto b = server.eval("meeting-overlay", "return await ipc.invoke('get_window_bounds');");
        return b.ok && b.value["x"] == x - 10;
    }));

    // The overlay may listen (and so receives its insights) but calls no other platform command.
    ASSERT_TRUE(server.eval("meeting-overlay", "await harness.listen('insights-update'); return true;").ok);
    ASSERT_TRUE(invoke("plugin:event|emit", "{event: 'insights-update', payload: {text: 'hi'}}").ok);
    auto ev = server.wait_event("meeting-overlay", "insights-update");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload.dump(), R"({"text":"hi"})");
    auto title = server.eval("meeting-overlay", "return await ipc.invoke('plugin:window|title');");
    EXPECT_FALSE(title.ok);
    EXPECT_EQ(title.value, "Command plugin:window|title not allowed by ACL");
    auto status = server.eval("meeting-overlay", "return await ipc.invoke('get_update_status');");
    EXPECT_TRUE(status.ok) << status.error;

    ASSERT_TRUE(invoke("meeting_hide_overlay").ok);
    EXPECT_TRUE(eventually([&] { return run_tool({"xwininfo", "-id", overlay}).find("IsViewable") == std::string::npos; }));
}

// The visible windows of the host other than `except` (the dialogs it opened).
std::string other_window(Host& host, const std::string& except) {
    std::string found;
    eventually([&] {
        std::istringstream lines(run_tool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                           std::to_string(host.pid()), "--name", ".*"}));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line == except) continue;
            if (run_tool({"xprop", "-id", line, "_NET_FRAME_EXTENTS"}).find('=') == std::string::npos) continue;
            found = line;
            return true;
        }
        return false;
    });
    return found;
}

TEST_F(ShellE2E, FolderChooserAnswersOnceForCancelAndForAChoice) {
    // The chooser starts in the working directory (GTK's file-chooser setting, from a private
    // settings file), which is the folder to pick: accepting the chooser as it opens chooses it.
    // Nothing is typed into the dialog, so no key can reach it before it is ready for it.
    auto home = std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    auto base = home / ("chooser-" + std::to_string(::getpid()));
    auto settings = base / "config" / "glib-2.0" / "settings";
    std::filesystem::create_directories(settings);
    std::filesystem::create_directories(base / "chosen folder");
    std::ofstream(settings / "keyfile") << "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n";
    host = Host::start(server, HostOptions{{"GSETTINGS_BACKEND=keyfile", "GTK_USE_PORTAL=0"}, base, base / "chosen folder"});
    ASSERT_TRUE(host);
    ASSERT_TRUE(server.wait_ready("main"));
    std::string main_window = host->x_window();
    ASSERT_FALSE(main_window.empty());
    auto pick = [&] {
        return server.eval("main", "window.pick = ipc.invoke('select_directory').then("
                                   "v => ({ok: true, v}), e => ({ok: false, e})); return true;").ok;
    };

    // Cancelled with Escape.
    ASSERT_TRUE(pick());
    std::string dialog = other_window(*host, main_window);
    ASSERT_FALSE(dialog.empty()) << "no folder chooser appeared";
    run_tool({"xdotool", "windowactivate", "--sync", dialog});
    run_tool({"xdotool", "key", "--clearmodifiers", "Escape"});
    auto cancelled = server.eval("main", "return await window.pick;");
    ASSERT_TRUE(cancelled.ok) << cancelled.error;
    EXPECT_EQ(cancelled.value.dump(), R"({"ok":true,"v":{"canceled":true,"file_path":"","error":null}})");

    // The folder it opened in, accepted.
    ASSERT_TRUE(pick());
    dialog = other_window(*host, main_window);
    ASSERT_FALSE(dialog.empty());
    run_tool({"xdotool", "windowactivate", "--sync", dialog});
    run_tool({"xdotool", "key", "--clearmodifiers", "Return"});
    auto chosen = server.eval("main", "return await window.pick;");
    ASSERT_TRUE(chosen.ok) << chosen.error;
    EXPECT_EQ(chosen.value["v"]["canceled"], false) << chosen.value.dump();
    EXPECT_EQ(chosen.value["v"]["file_path"], (base / "chosen folder").string()) << chosen.value.dump();
    host.reset();
    std::filesystem::remove_all(base);
}

class SingleInstance : public ShellE2E {};

TEST_F(SingleInstance, EveryLaunchRunsOnItsOwnWithoutTheSwitch) {
    start({"CORVANTA_TEST_GTK_APP_ID=0"});
    FixtureServer second_server;
    auto second = Host::start(second_server, HostOptions{{"CORVANTA_TEST_GTK_APP_ID=0"}, {}});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second_server.wait_ready("main")) << second->stderr_text();
    EXPECT_TRUE(second->running());
    EXPECT_TRUE(host->running());
}

TEST_F(SingleInstance, SecondLaunchExitsZeroWithTheSwitch) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    start({"CORVANTA_TEST_GTK_APP_ID=1"});
    FixtureServer second_server;
    auto second = Host::start(second_server, HostOptions{{"CORVANTA_TEST_GTK_APP_ID=1"}, {}});
    ASSERT_TRUE(second);
    auto status = second->wait_exit(20s);
    ASSERT_TRUE(status) << "the second launch kept running";
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(second_server.load_count("main"), 0) << "the second launch opened a window";
    // The first instance keeps running and answering.
    EXPECT_TRUE(host->running());
    auto r = invoke("get_update_status");
    EXPECT_TRUE(r.ok) << r.error;
}

// ---- the harness's own checks of how a host ended ----------------------------------------

TEST(HarnessChecks, SanitizerReportsAreFoundInStandardError) {
    struct Case {
        const char* text;
        const char* report_starts;  // "" when the text holds no report
    } cases[] = {
        {"Gtk-Message: 10:00:00.000: Failed to load module\nready\n", ""},
        {"noise\n==123==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n#0 0x1 in f\n",
         "==123==ERROR: AddressSanitizer: heap-use-after-free"},
        {"noise\n\n=================================================================\n==9==ERROR: LeakSanitizer: detected "
         "memory leaks\n",
         "==9==ERROR: LeakSanitizer: detected memory leaks"},
        {"src/shell/args.cpp:12:5: runtime error: signed integer overflow\n", "src/shell/args.cpp:12:5: runtime error:"},
        {"SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior x.cpp:3:1", "SUMMARY: UndefinedBehaviorSanitizer"},
        // A log line that merely mentions the words is no report.
        {"[INFO] the runtime error page was shown\n", ""},
    };
    for (const auto& c : cases) {
        std::string report = sanitizer_report(c.text);
        if (*c.report_starts == 0)
            EXPECT_EQ(report, "") << c.text;
        else
            EXPECT_EQ(report.rfind(c.report_starts, 0), 0u) << c.text << "\n-> " << report;
    }
}

// The host under test, for the failure check below (its statement may not use locals).
std::unique_ptr<Host> g_crashing_host;

TEST_F(ShellE2E, AHostKilledByASignalTheHarnessDidNotSendFailsTheTest) {
    start();
    // A signal no sanitizer or library of the host catches, so it dies by it.
    ASSERT_EQ(::kill(host->pid(), SIGUSR2), 0);
    ASSERT_TRUE(host->wait_exit(30s));
    g_crashing_host = std::move(host);
    EXPECT_NONFATAL_FAILURE(g_crashing_host.reset(), "which the harness did not send");
}

}  // namespace
}  // namespace corvanta::e2e
