// The window, sign-in and update commands over a fake window layer and a recording event sink.
#include <gtest/gtest.h>

#include <mutex>

#include "commands/auth.hpp"
#include "commands/updater.hpp"
#include "commands/window.hpp"
#include "shell/core/args.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_windows.hpp"
#include "tests/support/recording_sink.hpp"

using namespace corvanta;

namespace {

using test_support::FakeWindows;
using test_support::RecordedEvent;
using test_support::RecordingSink;

// The sink and the window fake are shared with the app, so a test can change the fake before a
// call and read what was recorded after it.
class CoreCommands : public ::testing::Test {
protected:
    CoreCommands() {
        auto config = std::make_shared<AppConfig>();
        config->version = "1.4.0";
        app_ = std::make_unique<App>(config);
        app_->set_event_sink(sink_);
        windows_->add("main", {-300, 40}, {2404, 1650});
        windows_->add("meeting-overlay", {1550, 80}, {320, 180});
        app_->set_windows(windows_);
    }

    // Finds the command in the three tables and calls it as the given window. The payload is
    // parsed with duplicate keys kept, since the login test needs both `email` entries to reach
    // the command. The parse result is dereferenced unchecked, so a test has to pass valid JSON.
    Expected<Json> call(const std::string& name, const std::string& payload = "{}",
                        const std::string& window = "main") {
        for (auto table : {auth_commands(), updater_commands(), window_commands()}) {
            if (!test_support::find_command(table, name)) continue;
            return test_support::call_command(table, app_.get(), name, *parse_json_keep_duplicates(payload), window);
        }
        return err("no such command in the test table");
    }

    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<FakeWindows> windows_ = std::make_shared<FakeWindows>();
    std::unique_ptr<App> app_;
};

}  // namespace

// The credentials may be an object or an array in field order, email then password. Both get the
// same signed-out answer, even with an empty password, and nothing is emitted.
TEST_F(CoreCommands, LoginAnswersSignedOutAndForgetsTheCredentials) {
    for (const char* payload : {R"({"credentials":{"email":"a@b.c","password":""}})",
                                R"({"credentials":["a@b.c","hunter2"]})"}) {
        auto r = call("login", payload);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), R"({"is_authenticated":false,"user_email":null,"access_token":null})");
    }
    EXPECT_TRUE(sink_->events().empty());
    struct Case {
        const char* payload;
        const char* reason;
    };
    // Each entry gives only the end of the message; the loop puts the common start before it. For
    // "{}" the whole text is therefore "invalid args `credentials` for command `login`: command
    // login missing required key credentials", with the command named twice. Arrays of one and of
    // three elements both miss the two fields, but are refused in different words.
    const Case failures[] = {
        {"{}", "command login missing required key credentials"},
        {R"({"credentials":{"email":"a"}})", "missing field `password`"},
        {R"({"credentials":{"email":"a","email":"b","password":"p"}})", "duplicate field `email`"},
        {R"({"credentials":["a","b","c"]})", "invalid length 3, expected fewer elements in array"},
        {R"({"credentials":["a"]})", "invalid length 1, expected struct LoginCredentials with 2 elements"},
        {R"({"credentials":7})", "invalid type: integer `7`, expected struct LoginCredentials"},
    };
    for (const auto& f : failures) {
        auto r = call("login", f.payload);
        ASSERT_FALSE(r) << f.payload;
        EXPECT_EQ(r.error(), std::string("invalid args `credentials` for command `login`: ") + f.reason);
    }
    auto status = call("get_auth_status");
    ASSERT_TRUE(status);
    EXPECT_FALSE((*status)["is_authenticated"].get<bool>());
    EXPECT_EQ(call("logout")->dump(), "true");
    auto refresh = call("refresh_token");
    ASSERT_FALSE(refresh);
    EXPECT_EQ(refresh.error(), "use frontend authService");
}

// The callback event is built from the known arguments, so the extra `x` is dropped. The call
// without `state` fails before emitting: four calls leave three events. An empty error text is
// still sent, as an empty JSON string, and logout carries null.
TEST_F(CoreCommands, RelaysEmitTheirEvents) {
    auto r = call("emit_oauth_callback", R"({"code":"c1","state":"s1","x":1})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    auto missing = call("emit_oauth_callback", R"({"code":"c1"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `state` for command `emit_oauth_callback`: command emit_oauth_callback "
                               "missing required key state");
    ASSERT_TRUE(call("emit_oauth_error", R"({"error":""})"));
    ASSERT_TRUE(call("emit_oauth_logout"));
    auto events = sink_->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (RecordedEvent{"oauth-callback", R"({"code":"c1","state":"s1"})"}));
    EXPECT_EQ(events[1], (RecordedEvent{"oauth-error", R"("")"}));
    EXPECT_EQ(events[2], (RecordedEvent{"oauth-logout", "null"}));
}

TEST_F(CoreCommands, UpdaterIsNotEnabled) {
    ::testing::internal::CaptureStdout();
    auto check = call("check_for_updates");
    auto install = call("install_update");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "Updater feature not enabled");
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), "Updater feature not enabled");
    EXPECT_NE(printed.find("Installing update...\nUpdater feature not enabled\n"), std::string::npos) << printed;
    auto events = sink_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "update-error");
    EXPECT_EQ(events[0].payload_json, "\"Updater feature not enabled\"");

    EXPECT_EQ(call("get_update_status")->dump(),
              R"({"available":false,"current_version":"1.4.0","latest_version":null,"info":null})");
    App bare(std::make_shared<AppConfig>());
    auto bare_status = test_support::call_command(updater_commands(), bare, "get_update_status");
    ASSERT_TRUE(bare_status);
    EXPECT_EQ((*bare_status)["current_version"], "unknown");
}

TEST_F(CoreCommands, WindowCommandsActOnTheCallingWindow) {
    EXPECT_EQ(call("minimize_window")->dump(), "true");
    EXPECT_EQ(call("maximize_window", "{}", "meeting-overlay")->dump(), "true");
    EXPECT_EQ(call("toggle_fullscreen")->dump(), "true");
    // Here the answer is the new state, so the second call gives false; set_always_on_top below
    // answers true for success even when it switches the flag off.
    EXPECT_EQ(call("toggle_fullscreen")->dump(), "false");
    EXPECT_EQ(call("set_always_on_top", R"({"alwaysOnTop":true})")->dump(), "true");
    EXPECT_TRUE(windows_->on_top);
    EXPECT_EQ(call("set_always_on_top", R"({"alwaysOnTop":false})")->dump(), "true");
    EXPECT_FALSE(windows_->on_top);
    // A missing flag and the string "true" are both refused while the arguments are read, so the
    // window layer sees no call.
    size_t calls_before = windows_->calls.size();
    EXPECT_FALSE(call("set_always_on_top", "{}"));
    EXPECT_FALSE(call("set_always_on_top", R"({"alwaysOnTop":"true"})"));
    EXPECT_EQ(windows_->calls.size(), calls_before);
    EXPECT_EQ(call("get_window_bounds")->dump(), R"({"x":-300,"y":40,"width":2404,"height":1650})");
    EXPECT_EQ(call("get_window_bounds", "{}", "meeting-overlay")->dump(), R"({"x":1550,"y":80,"width":320,"height":180})");
    EXPECT_EQ(windows_->calls[0], "minimize main");
    EXPECT_EQ(windows_->calls[1], "maximize meeting-overlay");
}

TEST_F(CoreCommands, WindowLayerErrorsPassUnchanged) {
    // The two actions now report a failed send and the bounds query a failed receive; the commands
    // add no prefix to either text.
    windows_->loop_ended = true;
    EXPECT_EQ(call("minimize_window").error(), "failed to send message to the webview");
    EXPECT_EQ(call("toggle_fullscreen").error(), "failed to send message to the webview");
    EXPECT_EQ(call("get_window_bounds").error(), "failed to receive message from webview");
}

TEST(AppMainThread, CallsAfterTheLoopEndedFail) {
    // post() returning false means that the work was never queued, which gives the send error.
    struct EndedLoop : MainThread {
        bool is_main_thread() const override { return false; }
        bool post(std::function<void()>) override { return false; }
    };
    // Here post() accepts the work and then loses it. The caller has to notice that its closure is
    // gone and return the receive error; otherwise it would wait for a result that cannot come.
    struct DroppingLoop : MainThread {
        bool is_main_thread() const override { return false; }
        bool post(std::function<void()> fn) override {
            fn = nullptr;  // the closure is destroyed without running
            return true;
        }
    };
    App app(std::make_shared<AppConfig>());
    // No main thread has been set yet, and this counts as a failed send.
    EXPECT_EQ(app.run_on_main_thread([] {}).error(), "failed to send message to the webview");
    app.set_main_thread(std::make_shared<EndedLoop>());
    EXPECT_EQ(app.call_on_main_thread<int>([] { return 1; }).error(), "failed to send message to the webview");
    app.set_main_thread(std::make_shared<DroppingLoop>());
    EXPECT_EQ(app.call_on_main_thread<int>([] { return 1; }).error(), "failed to receive message from webview");
}

TEST(AppEvents, NamesAreCheckedAndNativeListenersCalled) {
    App app(std::make_shared<AppConfig>());
    std::vector<std::string> got;
    auto id = app.listen_native("deep-link://new-url", [&](const std::string& p) { got.push_back(p); });
    ASSERT_TRUE(app.emit("deep-link://new-url", Json::array({"x"})));
    EXPECT_EQ(got, std::vector<std::string>{R"(["x"])"});
    app.unlisten_native(id);
    ASSERT_TRUE(app.emit("deep-link://new-url", Json::array()));
    // After unlisten_native the emit still succeeds, but the list stays at its one entry.
    EXPECT_EQ(got.size(), 1u);
    // The space is what is refused; the slashes and the colon of the deep-link name above pass.
    auto bad = app.emit("bad name", Json());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: bad name");
    // Payloads are sent as ASCII, so they are safe inside a script.
    ASSERT_TRUE(app.emit("x", Json("é\u2028")));
}
