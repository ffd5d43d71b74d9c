// The microphone probe with the real pactl against the test PulseAudio.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/permissions.hpp"

using namespace corvanta;

TEST(PulseProbe, RealPactlAnswersRowOne) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set";
    EXPECT_EQ(permissions::probe_audio_server().dump(),
              R"({"success":true,"status":"granted","message":"Audio system available - microphone access not )"
              R"(restricted on Linux","permission_granted":true,"requires_action":false})");
}
