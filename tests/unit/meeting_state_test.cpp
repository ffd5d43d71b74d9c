// Meeting state and recording commands, the overlay commands over a fake window layer, and the
// placeholder insight commands.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "meeting_support.hpp"

using namespace meeting_test;

namespace {

// The status of a new state as exact text, so key order counts too. The overlay position is the
// default of the record, which stays until an overlay is created. Many tests compare with this
// string to show that a call changed nothing.
constexpr const char* kFresh =
    R"({"is_recording":false,"is_paused":false,"start_time":null,"duration":0,"meeting_mode":false,)"
    R"("on_meetings_tab":false,"overlay_visible":false,"overlay_position":{"x":100,"y":100,"width":300,"height":200}})";

// The recording fields of the status in one short line.
std::string flags(const Json& s) {
    // Booleans print as 0 or 1 and a missing start time as "null", for example "rec=1 pau=0
    // start=1000 dur=0 mode=0 tab=0". The overlay fields are left out, so a step that changed them
    // would go unnoticed here.
    return "rec=" + std::to_string(s["is_recording"].get<bool>()) + " pau=" + std::to_string(s["is_paused"].get<bool>()) +
           " start=" + (s["start_time"].is_null() ? std::string("null") : std::to_string(s["start_time"].get<uint64_t>())) +
           " dur=" + std::to_string(s["duration"].get<uint64_t>()) + " mode=" + std::to_string(s["meeting_mode"].get<bool>()) +
           " tab=" + std::to_string(s["on_meetings_tab"].get<bool>());
}

class MeetingStateCommands : public MeetingFixture {
protected:
    // The settings make the overlay position predictable: the tests below expect x 1550, which is
    // what a screen width of 1920 gives.
    void SetUp() override {
        // No display server for the capture layer: the overlay takes the fallback width.
        setenv("CORVANTA_CAPTURE_BACKEND", "wlroots", 1);
        unsetenv("WAYLAND_DISPLAY");
    }
};

}  // namespace

TEST_F(MeetingStateCommands, FreshStateAndFixedAnswers) {
    auto s = call("get_meeting_status");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->dump(), kFresh);
    EXPECT_EQ(printed_, "");

    auto t = call("meeting_test");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->dump(), R"({"message":"IPC communication working!","success":true})");
    EXPECT_EQ(printed_, "🧪 TEST IPC: meeting:test handler called successfully!\n");
    EXPECT_EQ(status(), kFresh);

    // A plain default-constructed state starts the same way.
    EXPECT_EQ(meeting_record_json(MeetingState().snapshot()).dump(), kFresh);
}

// One sequence of commands; after each step the result (or error), the recording fields and the
// printed lines are checked.
TEST_F(MeetingStateCommands, RecordingAndModeSequences) {
    struct Step {
        const char* command;
        const char* payload;
        // Seconds given to the fake clock before the call. The value may go backwards or below
        // zero.
        int64_t clock;
        const char* result;  // dump of the result, or "error: <text>"
        // The state after the step in the form made by flags(), checked for failing steps as well.
        const char* flags;
        // What this one command printed. The status call that follows is not part of it.
        const char* printed;
    };
    // The rows form one history: each starts from the state the row before left, so adding or
    // moving a row changes what later rows must expect. The start time survives a stop, and the
    // duration keeps its old value until the next stop_meeting_recording. The stop at 1042 gives
    // 1042 - 1000 = 42, which stays through the toggles and the start at 2000. A toggle starts a
    // recording when both flags are true; with enabled false, either value of with_recording stops
    // a running one. The result shows a missing or null with_recording as false.
    const Step steps[] = {
        {"stop_meeting_recording", "{}", 1000, "error: No meeting is being recorded",
         "rec=0 pau=0 start=null dur=0 mode=0 tab=0", ""},
        {"pause_meeting_recording", "{}", 1000, "error: No meeting is being recorded",
         "rec=0 pau=0 start=null dur=0 mode=0 tab=0", ""},
        {"start_meeting_recording", "{}", 1000, "true", "rec=1 pau=0 start=1000 dur=0 mode=0 tab=0", ""},
        {"start_meeting_recording", "{}", 1005, "error: Meeting is already being recorded",
         "rec=1 pau=0 start=1000 dur=0 mode=0 tab=0", ""},
        {"pause_meeting_recording", "{}", 1010, "true", "rec=1 pau=1 start=1000 dur=0 mode=0 tab=0", ""},
        {"pause_meeting_recording", "{}", 1020, "false", "rec=1 pau=0 start=1000 dur=0 mode=0 tab=0", ""},
        {"pause_meeting_recording", "{}", 1030, "true", "rec=1 pau=1 start=1000 dur=0 mode=0 tab=0", ""},
        // A stop while paused clears the pause; the paused time counts.
        {"stop_meeting_recording", "{}", 1042, "true", "rec=0 pau=0 start=1000 dur=42 mode=0 tab=0", ""},
        {"meeting_set_mode", R"({"enabled":true})", 1050, R"({"success":true})",
         "rec=0 pau=0 start=1000 dur=42 mode=1 tab=0", "Meeting mode set to: true\n"},
        {"meeting_set_on_tab", R"({"onTab":true})", 1050, R"({"success":true})",
         "rec=0 pau=0 start=1000 dur=42 mode=1 tab=1", "On meetings tab set to: true\n"},
        {"meeting_set_on_tab", R"({"onTab":false})", 1050, R"({"success":true})",
         "rec=0 pau=0 start=1000 dur=42 mode=1 tab=0", "On meetings tab set to: false\n"},
        // Toggle with only `enabled`: meeting mode, nothing else.
        {"meeting_toggle_mode", R"({"request":{"enabled":false}})", 1060,
         R"({"enabled":false,"success":true,"withRecording":false})", "rec=0 pau=0 start=1000 dur=42 mode=0 tab=0",
         "Meeting mode updated: enabled=false, with_recording=None\n"},
        {"meeting_toggle_mode", R"({"request":{"enabled":true,"with_recording":null,"other":1}})", 1060,
         R"({"enabled":true,"success":true,"withRecording":false})", "rec=0 pau=0 start=1000 dur=42 mode=1 tab=0",
         "Meeting mode updated: enabled=true, with_recording=None\n"},
        {"meeting_toggle_mode", R"({"request":{"enabled":true,"with_recording":false}})", 1060,
         R"({"enabled":true,"success":true,"withRecording":false})", "rec=0 pau=0 start=1000 dur=42 mode=1 tab=0",
         "Meeting mode updated: enabled=true, with_recording=Some(false)\n"},
        // Toggle start, then a toggle start while recording restarts the clock without an error.
        {"meeting_toggle_mode", R"({"request":{"enabled":true,"with_recording":true}})", 1100,
         R"({"enabled":true,"success":true,"withRecording":true})", "rec=1 pau=0 start=1100 dur=42 mode=1 tab=0",
         "Starting recording mode with dual-stream audio processing\n"
         "Meeting mode updated: enabled=true, with_recording=Some(true)\n"},
        {"meeting_toggle_mode", R"({"request":[true,true]})", 1200,
         R"({"enabled":true,"success":true,"withRecording":true})", "rec=1 pau=0 start=1200 dur=42 mode=1 tab=0",
         "Starting recording mode with dual-stream audio processing\n"
         "Meeting mode updated: enabled=true, with_recording=Some(true)\n"},
        {"pause_meeting_recording", "{}", 1210, "true", "rec=1 pau=1 start=1200 dur=42 mode=1 tab=0", ""},
        // A toggle stop from Paused keeps the pause flag and the duration: Stopped-paused.
        {"meeting_toggle_mode", R"({"request":{"enabled":false,"with_recording":false}})", 1220,
         R"({"enabled":false,"success":true,"withRecording":false})", "rec=0 pau=1 start=1200 dur=42 mode=0 tab=0",
         "Stopping recording mode\nMeeting mode updated: enabled=false, with_recording=Some(false)\n"},
        {"stop_meeting_recording", "{}", 1230, "error: No meeting is being recorded",
         "rec=0 pau=1 start=1200 dur=42 mode=0 tab=0", ""},
        {"pause_meeting_recording", "{}", 1230, "error: No meeting is being recorded",
         "rec=0 pau=1 start=1200 dur=42 mode=0 tab=0", ""},
        // A toggle start from Stopped-paused leaves the pause flag (Paused).
        {"meeting_toggle_mode", R"({"request":{"enabled":true,"with_recording":true}})", 1240,
         R"({"enabled":true,"success":true,"withRecording":true})", "rec=1 pau=1 start=1240 dur=42 mode=1 tab=0",
         "Starting recording mode with dual-stream audio processing\n"
         "Meeting mode updated: enabled=true, with_recording=Some(true)\n"},
        {"meeting_toggle_mode", R"({"request":{"enabled":false,"with_recording":true}})", 1250,
         R"({"enabled":false,"success":true,"withRecording":true})", "rec=0 pau=1 start=1240 dur=42 mode=0 tab=0",
         "Stopping recording mode\nMeeting mode updated: enabled=false, with_recording=Some(true)\n"},
        // start from Stopped-paused: Recording.
        {"start_meeting_recording", "{}", 2000, "true", "rec=1 pau=0 start=2000 dur=42 mode=0 tab=0", ""},
        // The clock set back between start and stop: the duration is 0, not a wrapped number.
        {"stop_meeting_recording", "{}", 1500, "true", "rec=0 pau=0 start=2000 dur=0 mode=0 tab=0", ""},
        // A clock before the epoch reads as 0.
        {"start_meeting_recording", "{}", -5, "true", "rec=1 pau=0 start=0 dur=0 mode=0 tab=0", ""},
        {"stop_meeting_recording", "{}", 30, "true", "rec=0 pau=0 start=0 dur=30 mode=0 tab=0", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.command) + " " + step.payload + " at " + std::to_string(step.clock));
        // The clock must be set before the call, since start and stop read the time while they
        // run.
        clock_seconds_ = step.clock;
        auto r = call(step.command, step.payload);
        // Results and errors are folded into one text so that a single column can describe both.
        std::string got = r ? r->dump() : "error: " + r.error();
        EXPECT_EQ(got, step.result);
        // printed_ has to be compared before the status call below, because it holds the output of
        // the latest call.
        EXPECT_EQ(printed_, step.printed);
        auto s = call("get_meeting_status");
        ASSERT_TRUE(s);
        EXPECT_EQ(flags(*s), step.flags);
    }
}

// Arguments are checked before a command acts, so a refused call prints nothing and leaves the
// record as new. For this reason the cases do not depend on their order.
TEST_F(MeetingStateCommands, ArgumentErrorsLeaveTheRecordUntouched) {
    struct Case {
        const char* command;
        const char* payload;
        const char* error;
    };
    // Numbers are not taken as booleans, and a null request differs from a missing one. The key
    // spelling matters: the tab command wants onTab and refuses on_tab, while the field inside the
    // toggle request is with_recording.
    const Case cases[] = {
        {"meeting_toggle_mode", "{}",
         "invalid args `request` for command `meeting_toggle_mode`: command meeting_toggle_mode missing required key "
         "request"},
        {"meeting_toggle_mode", R"({"request":null})",
         "invalid args `request` for command `meeting_toggle_mode`: invalid type: null, expected struct "
         "MeetingToggleRequest"},
        {"meeting_toggle_mode", R"({"request":{"with_recording":true}})",
         "invalid args `request` for command `meeting_toggle_mode`: missing field `enabled`"},
        {"meeting_toggle_mode", R"({"request":{"enabled":null,"with_recording":true}})",
         "invalid args `request` for command `meeting_toggle_mode`: invalid type: null, expected a boolean"},
        {"meeting_toggle_mode", R"({"request":{"enabled":"yes"}})",
         "invalid args `request` for command `meeting_toggle_mode`: invalid type: string \"yes\", expected a boolean"},
        {"meeting_toggle_mode", R"({"request":{"enabled":true,"with_recording":1}})",
         "invalid args `request` for command `meeting_toggle_mode`: invalid type: integer `1`, expected a boolean"},
        {"meeting_set_mode", "{}",
         "invalid args `enabled` for command `meeting_set_mode`: command meeting_set_mode missing required key enabled"},
        {"meeting_set_mode", R"({"enabled":0})",
         "invalid args `enabled` for command `meeting_set_mode`: invalid type: integer `0`, expected a boolean"},
        {"meeting_set_on_tab", R"({"on_tab":true})",
         "invalid args `onTab` for command `meeting_set_on_tab`: command meeting_set_on_tab missing required key onTab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto r = call(c.command, c.payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(printed_, "");
        EXPECT_EQ(status(), kFresh);
    }
}

TEST_F(MeetingStateCommands, WithoutTheRegisteredStateTheCallFails) {
    // This app has its configuration but no meeting state registered, unlike the app of the
    // fixture.
    App bare(std::make_shared<AppConfig>());
    auto r = test_support::call_command(meeting_commands(), bare, "get_meeting_status");
    ASSERT_FALSE(r);
    // Just the start of the message is compared, so the rest of the text may change without
    // breaking the test.
    EXPECT_EQ(r.error().rfind("state not managed for field", 0), 0u) << r.error();
}

// Checking for a running recording and setting the flag must happen as one step. If two threads
// could both see is_recording as false, more than one start would succeed. Twenty rounds give such
// an overlap more chances to appear.
TEST_F(MeetingStateCommands, ConcurrentStartsLetExactlyOneWin) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> wins{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                if (test_support::call_command(meeting_commands(), app_.get(), "start_meeting_recording")) ++wins;
            });
        }
        // The threads use wins and the lambda by reference, so all of them must finish before the
        // count is read and the round ends.
        for (auto& t : threads) t.join();
        EXPECT_EQ(wins.load(), 1);
        // Clearing this one flag is enough for the next round, because a start sets the other
        // recording fields itself.
        state_->update([](MeetingRecord& r) { r.is_recording = false; });
    }
}

// ---- overlay ----------------------------------------------------------------------------------

TEST(OverlayPlacement, RightEdgeOfTheFirstScreen) {
    struct Case {
        std::optional<ScreenGeometry> screen;
        int32_t x, y;
    };
    // The x value is the screen's x plus its width minus 370, that is 320 for the overlay and 50
    // for the margin: 1920 - 370 = 1550 and 1920 + 1280 - 370 = 2830. The y value is the screen's
    // y plus 80, so 200 gives 280. No screen counts as one 1920 wide at the origin. A narrow
    // screen is not clamped: a width of 300 gives -70.
    const Case cases[] = {
        {std::nullopt, 1550, 80},
        {ScreenGeometry{0, 0, 1920}, 1550, 80},
        {ScreenGeometry{0, 0, 1280}, 910, 80},
        {ScreenGeometry{0, 0, 300}, -70, 80},
        {ScreenGeometry{0, 0, 0}, -370, 80},
        // A first screen away from the origin: the overlay stays on it.
        {ScreenGeometry{1920, 0, 1280}, 2830, 80},
        {ScreenGeometry{-1280, 200, 1280}, -370, 280},
    };
    for (const auto& c : cases) {
        auto at = overlay_placement(c.screen);
        EXPECT_EQ(at.x, c.x);
        EXPECT_EQ(at.y, c.y);
        // The size does not depend on the screen, even when that is narrower than the overlay.
        EXPECT_EQ(at.width, 320u);
        EXPECT_EQ(at.height, 180u);
    }
}

TEST_F(MeetingStateCommands, OverlayCommandsBeforeAnyCreate) {
    struct Case {
        const char* command;
        const char* payload;
        const char* result;
        const char* printed;
    };
    // Without a window, show, hide and forward fail with an error, but the four moves succeed as
    // calls and report the problem inside their result. A caller that checks for an error alone
    // would miss it. Show prints its line before it looks for the window, so that text appears
    // even on failure.
    const Case cases[] = {
        {"meeting_show_overlay", "{}", "error: Overlay window not found",
         "✅ IPC HANDLER: meeting:show-overlay called\n"},
        {"meeting_hide_overlay", "{}", "error: Overlay window not found", ""},
        {"meeting_forward_insights", R"({"insights":[1]})", "error: Overlay window not found", ""},
        {"meeting_move_overlay_up", "{}", R"({"error":"Meeting window manager not available","success":false})", ""},
        {"meeting_move_overlay_down", "{}", R"({"error":"Meeting window manager not available","success":false})", ""},
        {"meeting_move_overlay_left", "{}", R"({"error":"Meeting window manager not available","success":false})", ""},
        {"meeting_move_overlay_right", "{}", R"({"error":"Meeting window manager not available","success":false})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(c.command, c.payload);
        EXPECT_EQ(r ? r->dump() : "error: " + r.error(), c.result);
        EXPECT_EQ(printed_, c.printed);
        EXPECT_EQ(status(), kFresh);
    }
    // The refused forward sent no event, and the fake window layer recorded no call.
    EXPECT_TRUE(sink_->events().empty());
    EXPECT_TRUE(windows_->calls.empty());
}

TEST_F(MeetingStateCommands, CreateBuildsTheOverlayWindowOnce) {
    auto r = call("meeting_create_overlay");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"success":true})");
    EXPECT_EQ(printed_, "✅ IPC HANDLER: meeting:create-overlay called\n✅ Meeting overlay window created\n");

    // The count is checked first because operator[] on the next line would insert an empty entry
    // for a missing label.
    ASSERT_EQ(windows_->windows.count("meeting-overlay"), 1u);
    const WindowConfig& c = windows_->windows["meeting-overlay"].config;
    WindowConfig expected;
    expected.label = "meeting-overlay";
    expected.url = "meeting-overlay.html";
    expected.title = "Meeting Overlay";
    expected.width = 320;
    expected.height = 180;
    // 1550 is the fallback width 1920 minus 320 for the overlay and 50 for the margin.
    expected.x = 1550;
    expected.y = 80;
    expected.always_on_top = true;
    expected.decorations = false;
    expected.transparent = true;
    expected.resizable = false;
    expected.focus = false;
    expected.visible = true;
    expected.skip_taskbar = true;
    EXPECT_TRUE(c == expected);
    // The comparison above would still hold if a default changed in both objects. These two lines
    // pin the default values that the overlay depends on.
    EXPECT_TRUE(c.focusable);
    EXPECT_TRUE(c.closable && c.minimizable && c.maximizable && !c.maximized && !c.fullscreen);

    auto s = call("get_meeting_status");
    EXPECT_EQ((*s)["overlay_visible"], true);
    // Creating the window also replaces the default position and size in the record with the real
    // ones.
    EXPECT_EQ((*s)["overlay_position"].dump(), R"({"x":1550,"y":80,"width":320,"height":180})");

    // Hidden, then created again: nothing changes.
    ASSERT_TRUE(call("meeting_hide_overlay"));
    EXPECT_EQ(printed_, "✅ Meeting overlay hidden\n");
    auto again = call("meeting_create_overlay");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dump(), R"({"message":"Overlay already exists","success":true})");
    EXPECT_EQ(printed_, "✅ IPC HANDLER: meeting:create-overlay called\n⚠️ Overlay window already exists\n");
    EXPECT_FALSE(windows_->windows["meeting-overlay"].visible);
    EXPECT_EQ((*call("get_meeting_status"))["overlay_visible"], false);
    // The second request must stop before it reaches the window layer, so its log holds a single
    // creation.
    EXPECT_EQ(std::count(windows_->calls.begin(), windows_->calls.end(), "create meeting-overlay"), 1);

    ASSERT_TRUE(call("meeting_show_overlay"));
    EXPECT_EQ(printed_, "✅ IPC HANDLER: meeting:show-overlay called\n✅ Meeting overlay shown\n");
    EXPECT_TRUE(windows_->windows["meeting-overlay"].visible);
    EXPECT_EQ((*call("get_meeting_status"))["overlay_visible"], true);
}

TEST_F(MeetingStateCommands, WindowLayerFailuresCarryTheShellText) {
    // A non-empty text makes the fake fail that operation with this message, and clearing it lets
    // the operation work again. The command puts its own words in front of the text.
    windows_->fail_create = "a window with label `meeting-overlay` already exists";
    auto r = call("meeting_create_overlay");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create overlay window: a window with label `meeting-overlay` already exists");
    // The success line is missing because it is printed after the window exists.
    EXPECT_EQ(printed_, "✅ IPC HANDLER: meeting:create-overlay called\n");
    EXPECT_EQ(status(), kFresh);

    windows_->fail_create.clear();
    ASSERT_TRUE(call("meeting_create_overlay"));
    // The overlay is hidden first so that overlay_visible is false. A show that changed the record
    // before the window answered would then differ from the saved status.
    ASSERT_TRUE(call("meeting_hide_overlay"));
    std::string before = status();

    windows_->fail_show = std::string(kSendFailed);
    windows_->fail_hide = std::string(kSendFailed);
    // A move reads the position and then sets it, so this failure comes first. It has to be
    // cleared below before the failure in setting the position can be reached.
    windows_->fail_get_position = std::string(kReceiveFailed);
    EXPECT_EQ(call("meeting_show_overlay").error(), "Failed to show overlay: failed to send message to the webview");
    EXPECT_EQ(call("meeting_hide_overlay").error(), "Failed to hide overlay: failed to send message to the webview");
    EXPECT_EQ(call("meeting_move_overlay_up").error(), "Failed to get position: failed to receive message from webview");
    windows_->fail_get_position.clear();
    windows_->fail_set_position = std::string(kSendFailed);
    EXPECT_EQ(call("meeting_move_overlay_left").error(), "Failed to move overlay: failed to send message to the webview");
    EXPECT_EQ(printed_, "");
    // After four failed calls neither the visible flag nor the stored position has moved.
    EXPECT_EQ(status(), before);
}

TEST_F(MeetingStateCommands, MovesStepTenPixelsInTheWindowAndTheRecord) {
    ASSERT_TRUE(call("meeting_create_overlay"));
    struct Case {
        const char* command;
        int32_t x, y;
        const char* printed;
    };
    // The moves add up from the starting point 1550, 80, so the order of the rows matters: up
    // gives 70, then two steps down give 80 and 90. Left and right cancel each other out.
    const Case cases[] = {
        {"meeting_move_overlay_up", 1550, 70, "✅ Overlay moved up\n"},
        {"meeting_move_overlay_left", 1540, 70, "✅ Overlay moved left\n"},
        {"meeting_move_overlay_right", 1550, 70, "✅ Overlay moved right\n"},
        {"meeting_move_overlay_down", 1550, 80, "✅ Overlay moved down\n"},
        {"meeting_move_overlay_down", 1550, 90, "✅ Overlay moved down\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(c.command);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), R"({"success":true})");
        EXPECT_EQ(printed_, c.printed);
        // The window and the record are checked separately because each keeps its own position and
        // the command must change both.
        auto pos = windows_->windows["meeting-overlay"].position;
        EXPECT_EQ(pos.x, c.x);
        EXPECT_EQ(pos.y, c.y);
        auto s = call("get_meeting_status");
        EXPECT_EQ((*s)["overlay_position"]["x"], c.x);
        EXPECT_EQ((*s)["overlay_position"]["y"], c.y);
    }
    // The move adds to the window's own position (physical pixels), which the record does not follow.
    windows_->windows["meeting-overlay"].position = {3000, 160};
    ASSERT_TRUE(call("meeting_move_overlay_up"));
    EXPECT_EQ(windows_->windows["meeting-overlay"].position.y, 150);
    EXPECT_EQ((*call("get_meeting_status"))["overlay_position"]["y"], 80);
}

TEST_F(MeetingStateCommands, ForwardedInsightsAreEmittedUnchanged) {
    ASSERT_TRUE(call("meeting_create_overlay"));
    std::string before = status();
    // Any JSON value is passed on, not just lists. The null shows that a present key with a null
    // value is accepted, and the object with "b" before "a" shows that the key order is kept.
    const char* payloads[] = {R"([{"title":"a","n":1.5}])", R"("text")", "null", R"({"b":1,"a":[true,false]})", "0"};
    for (const char* p : payloads) {
        auto r = call("meeting_forward_insights", std::string(R"({"insights":)") + p + "}");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), R"({"success":true})");
        EXPECT_EQ(printed_, "✅ Insights forwarded to overlay\n");
    }
    auto events = sink_->events();
    // One event per payload also means that creating the overlay sent none, since the list covers
    // the whole test.
    ASSERT_EQ(events.size(), std::size(payloads));
    for (size_t i = 0; i < std::size(payloads); ++i) {
        EXPECT_EQ(events[i].name, "insights-update");
        EXPECT_EQ(events[i].payload_json, payloads[i]);
    }
    auto missing = call("meeting_forward_insights", "{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `insights` for command `meeting_forward_insights`: command meeting_forward_insights "
              "missing required key insights");
    // The refused call added no event, so the count is still that of the payloads.
    EXPECT_EQ(sink_->events().size(), std::size(payloads));
    EXPECT_EQ(status(), before);
}

// ---- placeholder insights ------------------------------------------------------------------------

namespace {

// Milliseconds since the epoch from the real clock. Insight timestamps are compared with this and
// not with clock_seconds_, so tests take a reading on each side of a call and expect the timestamp
// between them.
uint64_t wall_millis() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

TEST_F(MeetingStateCommands, AnalyzeScreenshotRepeatsTheContext) {
    struct Case {
        const char* request;
        const char* context;
    };
    // A missing or null context gets the default text, but an empty string is kept as it is. The
    // request may also be an array with the fields in order, image first, and unknown keys are
    // ignored. The image content has no effect on the answer, and an empty one is accepted.
    const Case cases[] = {
        {R"({"image":"","context":null})", "Meeting screenshot analysis"},
        {R"({"image":"abc"})", "Meeting screenshot analysis"},
        {R"({"image":"abc","context":""})", ""},
        {R"({"image":"abc","context":"Sprint review","extra":[1]})", "Sprint review"},
        {R"(["data:image/png;base64,AAAA","Ünïcode ✓"])", "Ünïcode ✓"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        uint64_t before = wall_millis();
        auto r = call("meeting_analyze_screenshot", std::string(R"({"request":)") + c.request + "}");
        uint64_t after = wall_millis();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(printed_, std::string("Analyzing meeting screenshot with context: ") + c.context + "\n");
        // The exact time cannot be known beforehand. It is checked against the two readings and
        // then copied into the expected object, so the rest can still be compared as exact text.
        uint64_t ts = (*r)["insights"][0]["timestamp"].get<uint64_t>();
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
        // The line breaks in this raw string fall between JSON tokens, where the parser skips
        // them. Breaking a line inside one of the quoted texts would make it invalid.
        Json expected = Json::parse(R"({"summary":"Meeting analysis service ready","insights":[{"insight_type":
            "action_item","urgency":"medium","title":"Screenshot Analysis","suggestion":
            "Screenshot has been captured and is ready for AI analysis.","context":"","timestamp":0}],
            "next_actions":["Review captured content","Continue with meeting"]})");
        // Both keys are already in the template, so filling them in keeps their place and the
        // dumped key order still matches.
        expected["insights"][0]["context"] = c.context;
        expected["insights"][0]["timestamp"] = ts;
        EXPECT_EQ(r->dump(), expected.dump());
    }
    struct Failure {
        const char* request;
        const char* reason;
    };
    // The image must be a string and must be present, even though its content is not looked at.
    // These calls fail while the arguments are read, so the line about the context is not printed.
    const Failure failures[] = {
        {R"({"image":5})", "invalid type: integer `5`, expected a string"},
        {R"({"context":"x"})", "missing field `image`"},
        {R"("img")", "invalid type: string \"img\", expected struct AnalysisRequest"},
        {R"({"image":"a","context":7})", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& f : failures) {
        auto r = call("meeting_analyze_screenshot", std::string(R"({"request":)") + f.request + "}");
        ASSERT_FALSE(r) << f.request;
        EXPECT_EQ(r.error(),
                  std::string("invalid args `request` for command `meeting_analyze_screenshot`: ") + f.reason);
        EXPECT_EQ(printed_, "");
    }
}

// Both templates repeat the caller's context in its original letter case. The keyword template
// puts it between quotation marks in the middle of the sentence, the other one adds it at the end.
TEST_F(MeetingStateCommands, QuickInsightPicksTheTemplateByKeyword) {
    const std::string complex = "Quick insight: When discussing complex topics like \"";
    const std::string complex_end =
        "\", consider breaking down the concept into smaller, digestible parts for better team understanding.";
    const std::string open = "Quick insight: Consider asking open-ended questions to encourage participation. Context: ";
    struct Case {
        const char* context;
        bool keyword;
    };
    // The keyword may stand anywhere, also inside a longer word, and in any letter case, but it
    // must be unbroken. The Kelvin sign takes three bytes in UTF-8, so lowering ASCII letters
    // alone would miss it. "Ü" lowers to "ü", which is not "u", so that row does not match.
    const Case cases[] = {
        {"Let us ULTRATHINK about the roadmap", true},
        {"ultrathink", true},
        {"xxultrathinkingyy", true},
        {"ultra think", false},
        {"", false},
        {"Roadmap review", false},
        // The Kelvin sign lowers to an ASCII "k" under full Unicode case mapping.
        {"ULTRATHIN\u212A now", true},
        {"ÜLTRATHINK", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        // The request is built as an object and dumped, which leaves the escaping of the context
        // to the JSON library.
        Json request = Json::object();
        request["context"] = c.context;
        Json payload = Json::object();
        payload["request"] = request;
        uint64_t before = wall_millis();
        auto r = call("meeting_quick_insight", payload.dump());
        uint64_t after = wall_millis();
        ASSERT_TRUE(r) << r.error();
        std::string suggestion = c.keyword ? complex + c.context + complex_end : open + c.context;
        EXPECT_EQ((*r)["suggestion"], suggestion);
        uint64_t ts = (*r)["timestamp"].get<uint64_t>();
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
        // The keys are added in the order the command returns them, because the comparison is on
        // the dumped text. The error key is expected to be present with a null value, not left
        // out.
        Json expected = Json::object();
        expected["suggestion"] = suggestion;
        expected["timestamp"] = ts;
        expected["is_fallback"] = false;
        expected["error"] = nullptr;
        EXPECT_EQ(r->dump(), expected.dump());
        EXPECT_EQ(printed_, std::string("[IPC] meeting:quick-insight called with context: ") + c.context + "\n");
    }
    // A request given as an array works here too, with the context as its single element.
    EXPECT_EQ((*call("meeting_quick_insight", R"({"request":["ultrathink"]})"))["suggestion"],
              complex + "ultrathink" + complex_end);
    auto missing = call("meeting_quick_insight", R"({"request":{}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `request` for command `meeting_quick_insight`: missing field `context`");
    // Unlike in the screenshot request, the context has no default: a missing key and a null value
    // are both refused, each with its own message.
    auto null_context = call("meeting_quick_insight", R"({"request":{"context":null}})");
    ASSERT_FALSE(null_context);
    EXPECT_EQ(null_context.error(),
              "invalid args `request` for command `meeting_quick_insight`: invalid type: null, expected a string");
}
