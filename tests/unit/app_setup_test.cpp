// The setup step on a test application: the shared state objects in their order, the record of
// the feedback-tone service, and the sign-in relay's subscription.
// The whole ALSA configuration is a "default" null pcm, so the default output opens; it is set
// before libasound reads any configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <typeindex>

#include "commands/audio_feedback.hpp"
#include "commands/clipboard.hpp"
#include "commands/global_shortcuts.hpp"
#include "commands/meeting.hpp"
#include "commands/monitor.hpp"
#include "commands/native_audio.hpp"
#include "commands/system_audio.hpp"
#include "commands/transcription.hpp"
#include "commands/vad_native.hpp"
#include "lib.hpp"
#include "tests/unit/audio_support.hpp"

using namespace corvanta;
using namespace corvanta::testing;
namespace fs = std::filesystem;

namespace {

const TestAlsaConfig kNullOutput("setup-null", "pcm.default { type null }\n", false);

}  // namespace

TEST(SetupApp, CreatesTheSharedStateInOrderAndSubscribesTheRelay) {
    fs::path config_home = fresh_dir("setup-config");
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    TestApp t;
    LogCapture logs;
    ASSERT_TRUE(setup_app(t.app));

    const std::vector<std::type_index> expected = {
        typeid(MeetingState),        typeid(ShortcutState),  typeid(ClipboardState),
        typeid(TranscriptionState),  typeid(NativeAudioRecorder), typeid(VadNativeState),
        typeid(SystemAudioState),    typeid(DaemonState),    typeid(AudioFeedbackService),
    };
    const auto order = t.app.registration_order();
    ASSERT_EQ(order.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(order[i] == expected[i]) << "position " << i;

    EXPECT_TRUE(logs.contains("[Setup] AudioFeedbackService initialized"));
    EXPECT_FALSE(logs.contains("[Setup] Failed to initialize AudioFeedbackService"));

    t.app.deliver_to_native_listeners("deep-link://new-url", R"(["https://x.test/oauth/callback?code=c&state=s"])");
    auto callbacks = t.sink->named("oauth-callback");
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].payload_json, R"({"code":"c","state":"s"})");
}
