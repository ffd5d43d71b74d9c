// Commands of the audio feedback module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

class AudioFeedbackService {
public:
    // Opens the default output and starts the keep-alive tone stream.
    static Expected<std::shared_ptr<AudioFeedbackService>> create() { return err("Failed to get output config: not built"); }
};

std::span<const CommandEntry> audio_feedback_commands();

}  // namespace corvanta
