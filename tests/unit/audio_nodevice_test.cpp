// Every audio feature on a machine where ALSA has no "default" device: an ALSA configuration
// that defines only the null pcm, set before libasound reads any configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio_support.hpp"
#include "commands/audio_feedback.hpp"
#include "commands/native_audio.hpp"
#include "commands/system_audio.hpp"
#include "commands/vad_native.hpp"

using namespace corvanta;
using namespace corvanta::testing;
namespace fs = std::filesystem;

namespace {

// Push-to-talk, the feedback tones, the recorder and machine-sound capture are each started while
// the default device cannot be opened, through their command bodies or directly on their class.
// The tests compare the error text and, where a status or an event sink is at hand, check that
// nothing reads as running and no event went out. This static exports its configuration during
// static initialization, ahead of the first test, because libasound must not have loaded another
// one by then.
const TestAlsaConfig kNoAudioConfig("noaudio", "pcm.null { type null }\n", false);

// The device layer's part of the message; each feature puts its own prefix in front, so an
// expected error is prefix plus this text.
constexpr const char* kNoDefault = "cannot open audio device \"default\": No such file or directory";

CommandBody find(std::span<const CommandEntry> table, std::string_view name) {
    for (const auto& e : table) {
        if (e.name == name) return e.body;
    }
    return nullptr;
}

}  // namespace

TEST(NoDevice, PushToTalkStartFailsAndKeepsTheSettingsButNeverLogsTheToken) {
    TestApp t;
    LogCapture logs;
    auto state = std::make_shared<VadNativeState>(VadConfig{});
    t.app.manage(state);
    auto start = find(vad_native_commands(), "vad_native_start");
    // The token is 14 characters but 15 bytes in UTF-8, since "ä" takes two, so the expected "14
    // chars" in the log pins a count of characters, not bytes.
    auto inv = make_invocation(t.app, "vad_native_start",
                               Json{{"authToken", "sekrit-token-ä"}, {"language", "es"}, {"outputMode", "polished"}});
    auto result = start(inv);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("Failed to get input config: ") + kNoDefault);
    EXPECT_TRUE(logs.contains("[VadNative] auth_token provided (14 chars), has_key=true"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
    {
        std::lock_guard lock(state->config->mutex);
        // The start failed, yet the arguments are in the shared configuration: they are stored
        // before the device is opened, so a later start without a token can still use the key.
        EXPECT_EQ(state->config->value.api_key, "sekrit-token-ä");
        EXPECT_EQ(state->config->value.language, "es");
        EXPECT_EQ(state->config->value.output_mode, "polished");
    }
    EXPECT_FALSE(state->stop_flag->load());
    EXPECT_FALSE(state->status->value.is_running);
    EXPECT_TRUE(t.sink->events().empty());

    // Without a token the stored key stays and only its presence is logged.
    auto again = make_invocation(t.app, "vad_native_start", Json{{"authToken", nullptr}});
    EXPECT_FALSE(start(again));
    EXPECT_TRUE(logs.contains("[VadNative] auth_token=None, has_key=true"));
    EXPECT_EQ(state->config->value.api_key, "sekrit-token-ä");

    // An empty string is not the same as null: it counts as a provided token and overwrites the
    // stored key, even though this start fails too.
    auto empty = make_invocation(t.app, "vad_native_start", Json{{"authToken", ""}});
    EXPECT_FALSE(start(empty));
    EXPECT_EQ(state->config->value.api_key, "");
}

TEST(NoDevice, FeedbackServiceIsNotCreated) {
    LogCapture logs;
    auto service = AudioFeedbackService::create();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error(), std::string("Failed to get output config: ") + kNoDefault);
    EXPECT_TRUE(logs.contains("[AudioFeedback] Using output device: default"));

    // play_beep then finds no state object.
    TestApp t;
    auto inv = make_invocation(t.app, "play_beep", Json{{"beepType", "start"}});
    auto played = find(audio_feedback_commands(), "play_beep")(inv);
    ASSERT_FALSE(played);
    EXPECT_NE(played.error().find("state not managed"), std::string::npos) << played.error();
}

TEST(NoDevice, RecorderStartFailsAndStaysIdle) {
    TestApp t;
    NativeAudioRecorder recorder;
    std::lock_guard lock(recorder.lock());
    auto started = recorder.start(t.app);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::string("Failed to get default input config: ") + kNoDefault);
    EXPECT_FALSE(recorder.status().recording);
    // Stopping a recorder that never started is a success with an empty path, not an error.
    auto stopped = recorder.stop(t.app);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "");
    EXPECT_TRUE(t.sink->events().empty());
}

TEST(NoDevice, MachineSoundFindsNoMonitor) {
    TestApp t;
    auto state = std::make_shared<SystemAudioState>();
    t.app.manage(state);
    auto inv = make_invocation(t.app, "system_audio_start");
    auto started = find(system_audio_commands(), "system_audio_start")(inv);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No PulseAudio monitor source found");
    EXPECT_FALSE(state->status->value.is_capturing);

    // This command reads the default output's configuration before it looks for a monitor, so it
    // reports the device error where system_audio_start reports the missing monitor.
    auto capture = make_invocation(t.app, "capture_system_audio");
    auto captured = find(system_audio_commands(), "capture_system_audio")(capture);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), std::string("Failed to get output config: ") + kNoDefault);
    EXPECT_TRUE(t.sink->events().empty());
}
