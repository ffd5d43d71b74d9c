// Machine-sound capture where the default output works but no monitor source exists: the whole
// ALSA configuration is a "default" null pcm (no pulse plugin, no hint naming a monitor), set
// before libasound reads any configuration.
#include <gtest/gtest.h>

#include "audio/device.hpp"
#include "audio_support.hpp"
#include "commands/system_audio.hpp"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

const TestAlsaConfig kOutputWithoutMonitor("nomonitor-unit", "pcm.default { type null }\n", false);

const CommandEntry* find(std::string_view name) { return test_support::find_entry(system_audio_commands(), name); }

}  // namespace

TEST(NoMonitor, BothCapturesNameTheMissingMonitorNotTheOutput) {
    auto output = audio::default_device().default_config(audio::Direction::Output);
    ASSERT_TRUE(output) << output.error();

    TestApp t;
    auto state = std::make_shared<SystemAudioState>();
    t.app.manage(state);
    for (const char* command : {"capture_system_audio", "system_audio_start"}) {
        SCOPED_TRACE(command);
        const CommandEntry* entry = find(command);
        ASSERT_NE(entry, nullptr);
        auto inv = make_invocation(t.app, command);
        auto result = entry->body(inv);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "No PulseAudio monitor source found");
    }
    EXPECT_FALSE(state->status->value.is_capturing);
    EXPECT_TRUE(t.sink->events().empty());
}
