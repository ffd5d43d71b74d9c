// Capture of the machine's own sound on the test PulseAudio: the harness's monitor hint, the
// frames, a tone played into the default sink, stop and restart.
#include <gtest/gtest.h>

#include "../unit/audio_support.hpp"
#include "commands/system_audio.hpp"
#include "device_support.hpp"

using namespace corvanta;
using namespace corvanta::testing;
using namespace std::chrono_literals;

namespace {

// Runs a command of the table by name, without arguments. A name that is not listed gives an
// error, not a crash.
Expected<Json> call(App& app, const char* name) {
    auto inv = make_invocation(app, name);
    for (const auto& e : system_audio_commands()) {
        if (e.name == name) return e.body(inv);
    }
    return err("no such command");
}

// Counts under the list's own mutex, the one guarding the streams the commands open and close.
size_t stream_count(SystemAudioState& state) {
    std::lock_guard lock(state.streams.mutex);
    return state.streams.list.size();
}

}  // namespace

// Walks one capture through start, second start, stop and restart, checking the stream list and
// the events at each step.
TEST(SystemAudioDevice, MonitorCaptureStartsStopsAndRestarts) {
    REQUIRE_TEST_PULSE();
    TestApp t;
    LogCapture logs;
    auto state = std::make_shared<SystemAudioState>();
    t.app.manage(state);
    auto started = call(t.app, "system_audio_start");
    ASSERT_TRUE(started) << started.error();
    // The result is compared as text, so the order of the keys and the form of the numbers (0.0,
    // not 0) are fixed too.
    EXPECT_EQ(dump_json(*started),
              R"({"is_capturing":true,"source":"pulseaudio_monitor","sample_rate":48000,"audio_level":0.0,"permission_granted":true})");
    EXPECT_TRUE(logs.contains("[audio] input \"vsink_monitor\""));
    EXPECT_TRUE(logs.contains("[SystemAudio] PulseAudio monitor capture started at 48000Hz"));
    auto announced = t.sink->named("system-audio:started");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].payload_json, R"({"source":"pulseaudio_monitor","sample_rate":48000,"channels":1})");
    ASSERT_TRUE(t.sink->wait_for("system-audio-frame", 1, 5000ms));
    Json frame = t.sink->named("system-audio-frame")[0].payload();
    EXPECT_TRUE(frame["frame"].is_array());
    EXPECT_FALSE(frame["frame"].empty());
    EXPECT_EQ(frame["sample_rate"], 48000);
    EXPECT_EQ(frame["channels"], 1);
    EXPECT_GT(frame["timestamp"].get<int64_t>(), 1600000000000);

    Json status = *call(t.app, "system_audio_status");
    // Status, and a second start below, name the source "pipewire" although the first start
    // answered "pulseaudio_monitor". The two values are not interchangeable in these checks.
    EXPECT_EQ(status["source"], "pipewire");
    EXPECT_EQ(status["is_capturing"], true);
    Json second = *call(t.app, "system_audio_start");
    EXPECT_EQ(second["source"], "pipewire");
    EXPECT_EQ(stream_count(*state), 1u) << "a second start opens nothing";
    EXPECT_EQ(t.sink->named("system-audio:started").size(), 1u);

    ASSERT_EQ(*call(t.app, "system_audio_stop"), Json(true));
    // Read straight after stop returns: the stream has to be gone by then, not some time later.
    EXPECT_EQ(stream_count(*state), 0u);
    EXPECT_EQ(t.sink->named("system-audio:stopped").size(), 1u);
    EXPECT_EQ((*call(t.app, "system_audio_status"))["is_capturing"], false);

    // Frames of the first run are dropped, so only frames captured after the restart can satisfy
    // the wait.
    t.sink->clear();
    ASSERT_TRUE(call(t.app, "system_audio_start"));
    EXPECT_TRUE(t.sink->wait_for("system-audio-frame", 1, 5000ms)) << "frames again after a restart";
    ASSERT_TRUE(call(t.app, "system_audio_stop"));
}

// Plays a 440 Hz tone into the default sink and looks for that pitch in the captured samples.
TEST(SystemAudioDevice, CaptureSystemAudioHearsWhatThePlaybackPlays) {
    REQUIRE_TEST_PULSE();
    fs::path dir = scratch_dir("sys-tone");
    fs::path tone = tone_wav(dir, 440, 1.5);
    TestApp t;
    auto state = std::make_shared<SystemAudioState>();
    t.app.manage(state);
    auto message = call(t.app, "capture_system_audio");
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, Json("System audio capture started on output device at 44100Hz"));
    EXPECT_EQ(*call(t.app, "capture_system_audio"), *message);
    EXPECT_EQ(stream_count(*state), 1u) << "one such capture at a time";
    // This capture has a stream in the list, yet status does not report it as capturing.
    EXPECT_EQ((*call(t.app, "system_audio_status"))["is_capturing"], false);

    std::thread player([&] { play_into(output_sink(), tone); });
    // play_into returns once the file has been played, so the join keeps the stop below from
    // cutting the tone short.
    player.join();
    ASSERT_TRUE(call(t.app, "system_audio_stop"));

    // Every buffer came as a frame with "samples"; keep the left channel of the loud part.
    std::vector<float> left;
    for (const auto& e : t.sink->named("system-audio-frame")) {
        Json p = e.payload();
        ASSERT_TRUE(p.contains("samples"));
        ASSERT_FALSE(p.contains("frame"));
        EXPECT_EQ(p["channels"], 2);
        const auto& samples = p["samples"];
        // The samples are interleaved: even indexes are left, odd ones right. The bound i + 1
        // leaves out a last sample without a partner.
        for (size_t i = 0; i + 1 < samples.size(); i += 2) left.push_back(samples[i].get<float>());
    }
    // Skips the silence before the tone, which is written at volume 0.5 and so passes 0.1 early.
    size_t begin = 0;
    while (begin < left.size() && std::abs(left[begin]) < 0.1f) ++begin;
    ASSERT_GT(left.size(), begin + 22050) << "at least half a second of the tone";
    // Leaves out the first 2205 samples (50 ms) after the onset and ends at 22050 (500 ms), which
    // gives 19845 samples. The assertion above makes sure they exist.
    std::vector<float> piece(left.begin() + static_cast<long>(begin) + 2205,
                             left.begin() + static_cast<long>(begin) + 22050);
    // Two percent of 440 is 8.8, so with the search's 1 Hz steps 432 to 448 passes.
    EXPECT_NEAR(dominant_frequency(piece, 44100, 380, 500), 440.0, 440.0 * 0.02);
    fs::remove_all(dir);
}
