// One press in voice mode end to end: a real key press (xdotool under the X server) reaches the
// registered binding through the X11 service; the interface's answer to "vad:start-requested"
// starts the real push-to-talk pipeline on the test PulseAudio; the next press stops it through
// the press handler: the utterance is flushed before "vad:stopped" and the pipeline is idle after.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/audio_feedback.hpp"
#include "commands/global_shortcuts.hpp"
#include "commands/native_audio.hpp"
#include "commands/vad_native.hpp"
#include "lib.hpp"
#include "shell/services/backends/x11_shortcuts.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/unit/shortcut_fakes.hpp"
#include "util/process.hpp"

using namespace corvanta;
using namespace std::chrono_literals;
namespace gs = corvanta::global_shortcut;

namespace {

using test_support::RecordingSink;

// ASSERT_ macros return from the enclosing function, which must be void, so the helper reports
// failures through gtest and not through a result.
void xdotool_key(const std::string& keys) {
    // A busy X server now and then resets a new connection: xdotool then cannot open the display.
    for (int attempt = 0;; ++attempt) {
        auto r = process::run({"xdotool", "key", keys});
        ASSERT_TRUE(r) << r.error();
        if (r->status.success()) return;
        // Attempts 0, 1 and 2 pass this check and try again after 50 ms; a failure at attempt 3
        // ends the loop, so xdotool runs at most four times.
        ASSERT_LT(attempt, 3) << r->stderr_text;
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

TEST(ShortcutVoice, APressStartsAndTheNextStopsPushToTalk) {
    // GTEST_SKIP returns from the test at once, so these checks stand before anything is set up
    // that would need undoing.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set (no test PulseAudio)";
    if (!process::find_in_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    // Capturing has to begin before the presses, because the end of the test looks for a line
    // logged by the second one.
    shortcut_test::LogCapture logs;

    auto events = std::make_shared<RecordingSink>();
    App app(std::make_shared<AppConfig>());
    app.set_event_sink(events);
    auto state = std::make_shared<ShortcutState>();
    {
        // What vad_set_mode does.
        std::lock_guard lock(state->mutex);
        state->vad_mode = true;
    }
    auto recorder = std::make_shared<NativeAudioRecorder>();
    // The effects and the app get the same recorder object, so both act on one recorder state.
    state->effects = make_shortcut_effects(recorder);
    app.manage(state);
    app.manage(recorder);
    auto vad = VadNativeState::create_from_env();
    struct Handed {
        std::mutex mutex;
        size_t utterances = 0;
    };
    auto handed = std::make_shared<Handed>();
    // Counting replaces the normal handoff of finished audio. The lambda owns a share of the
    // counter, so the counter lives as long as the callback does, and the mutex allows the call to
    // come from another thread.
    vad->handoff = [handed](App&, VadConfig, std::vector<float>, uint64_t, uint64_t) {
        std::lock_guard lock(handed->mutex);
        ++handed->utterances;
    };
    app.manage(vad);
    if (auto feedback = AudioFeedbackService::create()) app.manage(std::move(feedback).value());

    // This must come before shortcut_register, which would otherwise reach the service that was
    // set before. The returned one is put back at the end.
    auto previous = gs::set_service(gs::make_x11_service());
    auto r = test_support::call_command(global_shortcuts_commands(), app, "shortcut_register",
                         Json::parse(R"({"config":{"accelerator":"CommandOrControl+Shift+V","action":"toggle",
                                         "description":null,"enabled":true}})"));
    ASSERT_TRUE(r) << r.error();

    xdotool_key("ctrl+shift+v");
    ASSERT_TRUE(events->wait_for("vad:start-requested"));
    // The interface answers with vad_native_start.
    auto started = test_support::call_command(vad_native_commands(), app, "vad_native_start", Json::object());
    ASSERT_TRUE(started) << started.error();
    // Waiting here keeps the second press from arriving while the pipeline is still starting.
    ASSERT_TRUE(events->wait_for("vad:ready"));
    std::this_thread::sleep_for(500ms);  // some capture (the test microphone sends silence)

    xdotool_key("ctrl+shift+v");
    ASSERT_TRUE(events->wait_for("vad:stopped"));
    auto names = events->names();
    // Gives the first position of a name, or names.size() if it is absent, so a missing
    // "vad:speech-end" fails the EXPECT_LT below.
    auto index = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // "shortcut-triggered" stands twice, once per press. Speech starts and ends here although the
    // microphone is silent, since push-to-talk follows the presses and not the sound.
    std::vector<std::string> expected_order = {"shortcut-triggered", "vad:start-requested", "vad:ready",
                                               "vad:speech-start", "shortcut-triggered", "vad:speech-end",
                                               "vad:stopped"};
    std::vector<std::string> seen;
    // Other events may come in between without failing the test, but a repeated or missing listed
    // one breaks the equality.
    for (const auto& n : names)
        if (std::find(expected_order.begin(), expected_order.end(), n) != expected_order.end()) seen.push_back(n);
    EXPECT_EQ(seen, expected_order);
    EXPECT_LT(index("vad:speech-end"), index("vad:stopped")) << "the utterance is flushed before the stop is reported";

    EXPECT_FALSE(state->vad_active);
    {
        // Status, stream and worker each have their own mutex; the separate scopes release one
        // before taking the next.
        std::lock_guard lock(vad->status->mutex);
        EXPECT_FALSE(vad->status->value.is_running);
    }
    {
        std::lock_guard lock(vad->stream.mutex);
        EXPECT_EQ(vad->stream.value, nullptr);
    }
    {
        std::lock_guard lock(vad->worker.mutex);
        EXPECT_FALSE(vad->worker.value.has_value());
    }
    {
        std::lock_guard lock(handed->mutex);
        // Zero would mean the stop dropped the captured audio, two that one recording was split.
        EXPECT_EQ(handed->utterances, 1u);
    }
    auto records = logs.take();
    EXPECT_NE(std::find(records.begin(), records.end(), "INFO [Shortcut] VAD stopped"), records.end());

    // Unregistering goes through the current service, so it has to happen before the previous one
    // is restored.
    ASSERT_TRUE(test_support::call_command(global_shortcuts_commands(), app, "shortcut_unregister",
                            Json::parse(R"({"accelerator":"CommandOrControl+Shift+V"})")));
    gs::set_service(previous);
}
