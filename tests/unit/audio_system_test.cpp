// Machine-sound capture without a device: the monitor choice, the capture rate, the frame
// cadence, the frame payload and the commands that need no stream.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_support.hpp"
#include "commands/system_audio.hpp"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

CommandBody find(std::string_view name) { return test_support::find_command(system_audio_commands(), name); }

}  // namespace

TEST(MonitorSearch, FirstNameContainingMonitorCaseSensitive) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(pick_monitor_name("default", Names{"default", "vsink_monitor", "pulse", "b_monitor"}),
              std::optional<std::string>("vsink_monitor"));
    // Only lower-case "monitor" matches, so "Vsink_Monitor" is passed over and the search ends
    // with nothing.
    EXPECT_EQ(pick_monitor_name("default", Names{"default", "Vsink_Monitor", "pulse"}), std::nullopt);
    EXPECT_EQ(pick_monitor_name("default", Names{}), std::nullopt);
    // A name other than "default" comes back unchanged, whether or not it contains "monitor", even
    // though the list offers a match.
    EXPECT_EQ(pick_monitor_name("null_sink", Names{"x_monitor"}), std::optional<std::string>("null_sink"));
    EXPECT_EQ(pick_monitor_name("my.monitor", Names{"x_monitor"}), std::optional<std::string>("my.monitor"));
}

TEST(MonitorSearch, CaptureRatePrefers48k) {
    EXPECT_EQ(monitor_capture_rate({audio::SampleFormat::F32, 1, 1, 384000}), 48000u);
    EXPECT_EQ(monitor_capture_rate({audio::SampleFormat::F32, 2, 8000, 44100}), 44100u);
    // When 48000 lies outside the range the maximum is used, not the nearest rate: 96000 to 192000
    // gives 192000.
    EXPECT_EQ(monitor_capture_rate({audio::SampleFormat::F32, 2, 96000, 192000}), 192000u);
}

TEST(MonitorFrames, CadenceFollowsTheRunningCount) {
    // Buffer indices that emit a frame, for the examples of the capture rule.
    auto emitting = [](uint32_t rate, size_t buffer, size_t buffers) {
        std::vector<size_t> out;
        uint64_t count = 0;
        for (size_t b = 0; b < buffers; ++b) {
            // The check comes before the buffer is added, so the first buffer, at count 0, always
            // emits.
            if (monitor_frame_due(count, rate)) out.push_back(b);
            count += buffer;
        }
        return out;
    };
    EXPECT_EQ(emitting(48000, 480, 301), (std::vector<size_t>{0, 100, 200, 300}));      // mono 10 ms
    EXPECT_EQ(emitting(48000, 960, 151), (std::vector<size_t>{0, 50, 100, 150}));       // stereo 10 ms
    EXPECT_EQ(emitting(48000, 1024, 751), (std::vector<size_t>{0, 375, 750}));          // mono 1024
    // A frame is due when the count has just passed a multiple of the rate. Buffer 603 starts at
    // 617472, 72 past 14 * 44100, and emits; in the 48 kHz case above, buffer 47 starts at 48128,
    // 128 past, and does not.
    EXPECT_EQ(emitting(44100, 1024, 1300), (std::vector<size_t>{0, 603, 646, 1249, 1292}));
}

TEST(MonitorFrames, PayloadKeepsTheKeyAndWritesNonFiniteAsNull) {
    const std::vector<float> samples = {0.1f, NAN, -0.25f, INFINITY};
    Json frame = system_audio_frame_payload("frame", samples, 48000, 2, 1700000000123);
    // JSON has no NaN or infinity; writing null keeps every other sample at its index.
    EXPECT_EQ(dump_json(frame),
              R"({"frame":[0.1,null,-0.25,null],"sample_rate":48000,"channels":2,"timestamp":1700000000123})");
    Json other = system_audio_frame_payload("samples", {}, 44100, 1, 5);
    EXPECT_EQ(dump_json(other), R"({"samples":[],"sample_rate":44100,"channels":1,"timestamp":5})");
}

TEST(SystemAudioCommands, StatusPermissionsAndAnIdleStop) {
    TestApp t;
    auto state = std::make_shared<SystemAudioState>();
    t.app.manage(state);
    auto call = [&](const char* name) {
        auto inv = make_invocation(t.app, name);
        return find(name)(inv);
    };
    auto status = call("system_audio_status");
    ASSERT_TRUE(status);
    EXPECT_EQ(dump_json(*status),
              R"({"is_capturing":false,"source":"pipewire","sample_rate":0,"audio_level":0.0,"permission_granted":true})");
    EXPECT_EQ(*call("system_audio_check_permission"), Json(true));
    EXPECT_EQ(*call("system_audio_request_permission"), Json(true));

    {
        std::lock_guard lock(state->status->mutex);
        state->status->value = {true, 48000, NAN};
    }
    auto nan_status = call("system_audio_status");
    EXPECT_TRUE((*nan_status)["audio_level"].is_null());

    LogCapture logs;
    // No stream is running, yet the stop still raises the flag, clears the status and emits its
    // event.
    auto stopped = call("system_audio_stop");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, Json(true));
    EXPECT_TRUE(state->stop_flag->load());
    EXPECT_EQ(t.sink->names(), (std::vector<std::string>{"system-audio:stopped"}));
    EXPECT_EQ(t.sink->events()[0].payload_json, "{}");
    EXPECT_TRUE(logs.contains("[SystemAudio] Capture stopped"));
    auto after = call("system_audio_status");
    EXPECT_EQ((*after)["is_capturing"], false);
    EXPECT_EQ((*after)["sample_rate"], 48000) << "the rate is never reset";
    EXPECT_EQ((*after)["audio_level"], 0.0);
}
