// The shortcut press handler's decision table with fake tones, recorder and push-to-talk stop:
// tone, events in order, recorder calls, flags after, log records, and the locks held.
#include <gtest/gtest.h>

#include "commands/global_shortcuts.hpp"
#include "commands/native_audio.hpp"
#include "commands/vad_native.hpp"
#include "lib.hpp"
#include "tests/unit/shortcut_fakes.hpp"

using namespace corvanta;
using namespace shortcut_test;

namespace {

// Calls on_shortcut_pressed directly with hand-made bindings and compares what each press leaves
// in the journal, in the captured log and in the activity flags of ShortcutState. The table test
// runs rows built by loops, once with tones and once without, and gives each row a new state and
// new effects. The other tests keep one state over several presses, and the last of them replaces
// the fakes with the effects of make_shortcut_effects. The event sink and the fake effects write
// to the same journal, so the order of tones, events and recorder calls is checked along with
// their presence.
constexpr const char* kPath = "/tmp/corvanta_recording_1.wav";

// Fails scripts an error for both the start and the stop of the fake recorder, because one press
// reaches at most one of them.
enum class Outcome { Ok, Fails };

// One press and its expected result. The rows are filled by position, so a field added in the
// middle would shift the values of every row.
struct Row {
    std::string action;
    bool vad_mode;
    bool active;  // vad_active in voice mode, recorder_active in recorder mode
    Outcome recorder = Outcome::Ok;
    std::vector<std::string> journal;  // with tones; without them the "tone" entries are absent
    // Expected value of the same flag that `active` set before the press. A failed start leaves it
    // false and a failed stop leaves it true, so the next press tries the same step again.
    bool active_after = false;
    std::vector<std::string> logs;  // after "Global shortcut triggered: ..."
};

// The payload is JSON, so the action stands in quotes: trig("toggle") gives event
// shortcut-triggered "toggle". The action is inserted unescaped, which works as long as no action
// in these tests contains a quote or a backslash.
std::string trig(const std::string& action) { return "event shortcut-triggered \"" + action + "\""; }

// Builds 42 rows: 8 for voice mode, 6 for starting and 6 for stopping the recorder, 2 where the
// action does not fit the flag, and 20 for ordinary actions.
std::vector<Row> decision_table() {
    std::vector<Row> rows;
    for (std::string a : {"toggle", "toggle-recording", "start-recording", "stop-recording"}) {
        // Voice mode: every recording action toggles.
        rows.push_back({a, true, false, Outcome::Ok,
                        {"tone start", trig(a), "event vad:start-requested {}"}, true,
                        {"INFO [Shortcut] Starting VAD pipeline..."}});
        // The stop goes through the effects before its event is sent, while the start above is
        // only an event: the flag turns true without any call to the effects.
        rows.push_back({a, true, true, Outcome::Ok,
                        {"tone release", trig(a), "vad stop", "event vad:stopped {\"reason\":\"shortcut\"}"}, false,
                        {"INFO [Shortcut] Stopping VAD pipeline...", "INFO [Shortcut] VAD stopped"}});
    }
    // Both toggles appear in this loop and in the next one; start-recording and stop-recording
    // each work in one direction only.
    for (std::string a : {"toggle", "toggle-recording", "start-recording"}) {
        rows.push_back({a, false, false, Outcome::Ok,
                        {"tone start", trig(a), "recorder start", "event recording-started {}"}, true,
                        {"INFO [Shortcut] Starting recording...", "INFO [Shortcut] Recording started"}});
        // The fake journals the call before it returns its error, so "recorder start" is still
        // expected, but no recording-started event follows.
        rows.push_back({a, false, false, Outcome::Fails, {"tone start", trig(a), "recorder start"}, false,
                        {"INFO [Shortcut] Starting recording...",
                         "ERROR [Shortcut] Failed to start recording: no input device"}});
    }
    for (std::string a : {"toggle", "toggle-recording", "stop-recording"}) {
        // The path is expected twice: in the event that the fake emits and in the log line, which
        // uses the value stop_recorder returned. kPath therefore has to equal the fake's
        // stop_path.
        rows.push_back({a, false, true, Outcome::Ok,
                        {"tone release", trig(a), "recorder stop", std::string("event recording-stopped \"") + kPath + "\""},
                        false, {"INFO [Shortcut] Stopping recording...", std::string("INFO [Shortcut] Recording stopped: ") + kPath}});
        rows.push_back({a, false, true, Outcome::Fails, {"tone release", trig(a), "recorder stop"}, true,
                        {"INFO [Shortcut] Stopping recording...",
                         "ERROR [Shortcut] Failed to stop recording: file could not be finalised"}});
    }
    // The tone follows the flag even when the action then does nothing.
    rows.push_back({"start-recording", false, true, Outcome::Ok, {"tone release", trig("start-recording")}, true, {}});
    rows.push_back({"stop-recording", false, false, Outcome::Ok, {"tone start", trig("stop-recording")}, false, {}});
    // Ordinary actions, the near misses included: only the event.
    for (const char* a : {"open-chat", "Toggle", "toggle ", "", "TOGGLE-RECORDING"}) {
        // The action is matched exactly, so a capital letter or a trailing blank makes it
        // ordinary. All four combinations of mode and flag are tried, and none may change the
        // flag.
        for (bool vad : {false, true})
            for (bool active : {false, true}) rows.push_back({a, vad, active, Outcome::Ok, {trig(a)}, active, {}});
    }
    return rows;
}

class ShortcutPress : public ::testing::Test {
protected:
    ShortcutPress() {
        app_ = std::make_unique<App>(std::make_shared<AppConfig>());
        app_->set_event_sink(std::make_shared<JournalSink>(journal_));
    }

    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    std::unique_ptr<App> app_;
    // Installed before the constructor body runs and, as the last member, destroyed first, so the
    // capturing logger is taken out before the app is destroyed.
    LogCapture logs_;
};

}  // namespace

TEST_F(ShortcutPress, DecisionTable) {
    for (bool tones : {true, false}) {
        for (const auto& row : decision_table()) {
            auto state = std::make_shared<ShortcutState>();
            state->vad_mode = row.vad_mode;
            (row.vad_mode ? state->vad_active : state->recorder_active) = row.active;
            auto effects = std::make_shared<FakeEffects>(journal_);
            // Lets the fake test from a second thread that the registry mutex is held. Left null,
            // that part of the check would be skipped.
            effects->state = state.get();
            effects->has_tones = tones;
            if (row.recorder == Outcome::Fails) {
                // These two texts come back at the end of the table's ERROR lines.
                effects->start_error = "no input device";
                effects->stop_error = "file could not be finalised";
            }
            ShortcutBinding binding{app_.get(), row.action, state, effects};
            std::string what = "action \"" + row.action + "\" vad_mode " + (row.vad_mode ? "on" : "off") +
                               " active " + (row.active ? "yes" : "no") + (tones ? "" : " without tones") +
                               (row.recorder == Outcome::Fails ? " recorder failing" : "");

            // Runs on the test's own thread with no service in between. The checks below rely on
            // the handler having finished its work when it returns, so they do not wait.
            on_shortcut_pressed(binding, "Control+K", gs::KeyState::Pressed);

            std::vector<std::string> expected;
            for (const auto& e : row.journal)
                if (tones || !e.starts_with("tone ")) expected.push_back(e);
            EXPECT_EQ(journal_->take(), expected) << what;
            EXPECT_EQ(row.vad_mode ? state->vad_active : state->recorder_active, row.active_after) << what;
            // The other flag is untouched.
            EXPECT_EQ(row.vad_mode ? state->recorder_active : state->vad_active, false) << what;
            // The trigger line comes first for every action, the ordinary ones included; a row
            // lists only the lines after it.
            std::vector<std::string> logs{"INFO Global shortcut triggered: Control+K -> " + row.action};
            logs.insert(logs.end(), row.logs.begin(), row.logs.end());
            EXPECT_EQ(logs_.take(), logs) << what;
            EXPECT_TRUE(effects->locks_ok) << what << ": a recorder or push-to-talk call ran without its locks";
            // Both mutexes must be free again after the press. held() tries them from another
            // thread, because try_lock on a std::mutex by its owner is undefined.
            EXPECT_FALSE(held(state->mutex)) << what;
            EXPECT_FALSE(held(effects->recorder_mutex)) << what;
        }
    }
}

// Presses and releases reach the same handler, so the key state has to separate them; otherwise
// one keystroke would start and stop at once. All four calls share one state, so the flags checked
// at the end cover them together.
TEST_F(ShortcutPress, AReleaseDoesNothing) {
    auto state = std::make_shared<ShortcutState>();
    auto effects = std::make_shared<FakeEffects>(journal_);
    for (const char* action : {"toggle", "open-chat"}) {
        for (bool vad : {false, true}) {
            state->vad_mode = vad;
            on_shortcut_pressed(ShortcutBinding{app_.get(), action, state, effects}, "Control+K", gs::KeyState::Released);
        }
    }
    EXPECT_TRUE(journal_->take().empty());
    EXPECT_TRUE(logs_.take().empty());
    EXPECT_FALSE(state->recorder_active || state->vad_active);
}

// Repeated presses: a failed start is tried again (with the start tone), and a mode switch leaves
// the other flag as it was.
TEST_F(ShortcutPress, FlagsRecordWhatTheHandlerDid) {
    auto state = std::make_shared<ShortcutState>();
    auto effects = std::make_shared<FakeEffects>(journal_);
    effects->state = state.get();
    ShortcutBinding toggle{app_.get(), "toggle", state, effects};
    effects->start_error = "no input device";
    on_shortcut_pressed(toggle, "Control+K", gs::KeyState::Pressed);
    // recorder_active is still false here, so the second press starts again. A flag set before the
    // result was known would have sent it to the stop.
    effects->start_error.reset();
    on_shortcut_pressed(toggle, "Control+K", gs::KeyState::Pressed);
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"tone start", trig("toggle"), "recorder start", "tone start",
                                                          trig("toggle"), "recorder start",
                                                          "event recording-started {}"}));
    EXPECT_TRUE(state->recorder_active);

    // Voice mode switched on while recording: presses drive push-to-talk; the recorder flag stays.
    state->vad_mode = true;
    // vad_active is false at this point, so the first press starts and the second stops, although
    // recorder_active is true throughout.
    on_shortcut_pressed(toggle, "Control+K", gs::KeyState::Pressed);
    on_shortcut_pressed(toggle, "Control+K", gs::KeyState::Pressed);
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"tone start", trig("toggle"), "event vad:start-requested {}",
                                                          "tone release", trig("toggle"), "vad stop",
                                                          "event vad:stopped {\"reason\":\"shortcut\"}"}));
    EXPECT_TRUE(state->recorder_active);
    EXPECT_FALSE(state->vad_active);
}

// The application's own effects without audio devices: no AudioFeedbackService means no tone and
// no log; the push-to-talk stop on an idle pipeline finds nothing to stop, resets the status and
// still reports "vad:stopped".
TEST_F(ShortcutPress, AudioEffectsWithAnIdlePipelineAndNoToneOutput) {
    auto state = std::make_shared<ShortcutState>();
    state->vad_mode = true;
    auto vad = VadNativeState::create_from_env();
    {
        // The second press resets this status, so the lock must end with the block, before the
        // presses.
        std::lock_guard lock(vad->status->mutex);
        vad->status->value.is_running = true;  // stale, as after a failed device
        vad->status->value.is_speech = true;
        vad->status->value.current_probability = 0.5f;
        vad->status->value.audio_level = 0.25f;
        vad->status->value.speech_segments_count = 3;
    }
    // The effects get the recorder when they are made and the App with each call, so the pipeline
    // state has to be reachable through the app.
    app_->manage(vad);
    ShortcutBinding binding{app_.get(), "toggle", state,
                            make_shortcut_effects(std::make_shared<NativeAudioRecorder>())};
    // vad_active begins false: this press only requests a start, and the next one reaches the
    // push-to-talk stop.
    on_shortcut_pressed(binding, "Control+K", gs::KeyState::Pressed);
    on_shortcut_pressed(binding, "Control+K", gs::KeyState::Pressed);
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{trig("toggle"), "event vad:start-requested {}", trig("toggle"),
                                                          "event vad:stopped {\"reason\":\"shortcut\"}"}));
    EXPECT_FALSE(state->vad_active);
    std::lock_guard lock(vad->status->mutex);
    EXPECT_FALSE(vad->status->value.is_running);
    EXPECT_FALSE(vad->status->value.is_speech);
    EXPECT_EQ(vad->status->value.current_probability, 0.0f);
    EXPECT_EQ(vad->status->value.audio_level, 0.0f);
    // The segment count is kept, 3 before and 3 after, while the running and speech flags, the
    // probability and the level are reset.
    EXPECT_EQ(vad->status->value.speech_segments_count, 3u);
    EXPECT_EQ(logs_.take(), (std::vector<std::string>{"INFO Global shortcut triggered: Control+K -> toggle",
                                                      "INFO [Shortcut] Starting VAD pipeline...",
                                                      "INFO Global shortcut triggered: Control+K -> toggle",
                                                      "INFO [Shortcut] Stopping VAD pipeline...",
                                                      "INFO [Shortcut] VAD stopped"}));
}
