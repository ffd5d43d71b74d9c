// Machine-sound capture on a system whose ALSA hints name no monitor (stock PulseAudio and
// PipeWire): an ALSA configuration with "default" pinned to the test PulseAudio and nothing else,
// set before libasound reads any configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "../unit/audio_support.hpp"
#include "audio/device.hpp"
#include "commands/system_audio.hpp"
#include "device_support.hpp"

using namespace corvanta;
using namespace corvanta::testing;
using namespace std::chrono_literals;

namespace {

const TestAlsaConfig kStockLikeConfig("nomonitor", "pcm.!default { type pulse }\nctl.!default { type pulse }\n",
                                      true);

}  // namespace

TEST(MonitorFallback, TheDefaultSinksMonitorIsUsedWhenNoHintNamesOne) {
    REQUIRE_TEST_PULSE();
    auto devices = audio::input_devices();
    ASSERT_TRUE(devices);
    for (const auto& d : *devices) EXPECT_EQ(d.name().find("monitor"), std::string::npos) << d.name();

    TestApp t;
    LogCapture logs;
    auto state = std::make_shared<SystemAudioState>();
    t.app.manage(state);
    auto inv = make_invocation(t.app, "system_audio_start");
    const CommandEntry* start = nullptr;
    for (const auto& e : system_audio_commands()) {
        if (e.name == "system_audio_start") start = &e;
    }
    auto started = start->body(inv);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["source"], "pulseaudio_monitor");
    EXPECT_TRUE(logs.contains("[audio] input \"pulse:" + output_sink() + ".monitor\"")) << "pactl's default sink";
    EXPECT_TRUE(t.sink->wait_for("system-audio-frame", 1, 5000ms));
    auto stop = make_invocation(t.app, "system_audio_stop");
    for (const auto& e : system_audio_commands()) {
        if (e.name == "system_audio_stop") {
            EXPECT_TRUE(e.body(stop));
        }
    }
}
