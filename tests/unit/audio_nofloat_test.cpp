// A default device that cannot deliver 32-bit float samples (an ALSA "linear" pcm over the null
// device, integer formats only), set before libasound reads any configuration: the configuration
// reads, the float stream cannot be built. The file is the whole configuration, so no stock hook
// (such as the one that maps "default" to a running PulseAudio) can replace it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "audio/device.hpp"
#include "audio_support.hpp"
#include "commands/audio_feedback.hpp"
#include "commands/native_audio.hpp"
#include "commands/vad_native.hpp"

using namespace corvanta;
using namespace corvanta::testing;
namespace fs = std::filesystem;

namespace {

const TestAlsaConfig kIntegerOnlyDefault(
    "nofloat", "pcm.default { type linear slave { pcm { type null } format S16_LE } }\n", false);

constexpr const char* kNoFloat = "sample format f32 not supported on \"default\": Invalid argument";

}  // namespace

TEST(NoFloatDevice, TheDefaultConfigurationReadsButNamesAnIntegerFormat) {
    auto config = audio::default_device().default_config(audio::Direction::Input);
    ASSERT_TRUE(config) << config.error();
    EXPECT_NE(config->format, audio::SampleFormat::F32);
}

TEST(NoFloatDevice, TheRecorderFailsAndLeavesAnEmptyFinalisedWav) {
    fs::path dir = fresh_dir("nofloat-rec");
    ::setenv("TMPDIR", dir.c_str(), 1);
    TestApp t;
    NativeAudioRecorder recorder;
    std::lock_guard lock(recorder.lock());
    auto started = recorder.start(t.app);
    ::unsetenv("TMPDIR");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::string("Failed to build input stream: ") + kNoFloat);
    EXPECT_FALSE(recorder.status().recording);
    EXPECT_TRUE(t.sink->events().empty());
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("corvanta_recording_", 0), 0u);
    std::vector<uint8_t> bytes = read_file_bytes(files[0]);
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(bytes[4], 36);
    EXPECT_EQ(bytes[40], 0);
    fs::remove_all(dir);
}

TEST(NoFloatDevice, PushToTalkAndTonesFailToBuildTheirStreams) {
    TestApp t;
    auto state = std::make_shared<VadNativeState>(VadConfig{});
    t.app.manage(state);
    auto inv = make_invocation(t.app, "vad_native_start");
    const CommandEntry* start = test_support::find_entry(vad_native_commands(), "vad_native_start");
    ASSERT_NE(start, nullptr);
    auto started = start->body(inv);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::string("Failed to build stream: ") + kNoFloat);
    EXPECT_FALSE(state->status->value.is_running);

    auto service = AudioFeedbackService::create();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error(), std::string("Failed to build output stream: ") + kNoFloat);
}
