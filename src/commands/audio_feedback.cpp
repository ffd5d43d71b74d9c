#include "commands/audio_feedback.hpp"

namespace corvanta {

std::span<const CommandEntry> audio_feedback_commands() { return {}; }

}  // namespace corvanta
