// Feedback tones: a keep-alive output stream on the default device that writes silence between
// tones, and `start_beep`, which arms one tone for the stream's callback to synthesise.
//
// Threads: `start_beep` from any thread (commands, the shortcut press handler); the output
// callback runs on the stream's device thread. Both take only the BeepState mutex; the callback
// holds it for one buffer, so arming waits at most one buffer's synthesis.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "audio/stream.hpp"
#include "commands/beep_kind.hpp"
#include "shell/core/invocation.hpp"
#include "util/guarded.hpp"

namespace corvanta {

// "completion" and "release" exactly; any other text, the empty one included, is the start tone.
BeepKind beep_kind_from_text(std::string_view text);

// The tone generator. Products with the rate are 32-bit float, truncated toward zero.
struct BeepState {
    uint64_t total_samples = 0;
    uint64_t attack_samples = 0;   // trunc(0.01 * rate)
    uint64_t release_samples = 0;  // trunc(0.05 * rate)
    uint64_t position = 0;
    float sample_rate = 0.0f;
    float phase = 0.0f;
    float phase_increment = 0.0f;
    bool active = false;

    static BeepState for_rate(uint32_t sample_rate);
};

// Arms one tone: the latest wins, the old one is cut without a fade.
void arm_beep(BeepState& state, BeepKind kind);

// Synthesises one buffer of interleaved frames (a last, shorter frame gets the same value);
// silence is exact zeros.
void render_beep(BeepState& state, std::span<float> interleaved, uint16_t channels);

class AudioFeedbackService {
public:
    // Opens the default output and starts the keep-alive stream. Fails with "Failed to get output
    // config: {e}" or "Failed to build output stream: {e}".
    static Expected<std::shared_ptr<AudioFeedbackService>> create();

    void start_beep(BeepKind kind);

    const std::shared_ptr<Guarded<BeepState>>& beep() const { return beep_; }

private:
    AudioFeedbackService() = default;

    std::shared_ptr<Guarded<BeepState>> beep_ = std::make_shared<Guarded<BeepState>>();
    std::unique_ptr<audio::Stream> stream_;
};

std::span<const CommandEntry> audio_feedback_commands();

}  // namespace corvanta
