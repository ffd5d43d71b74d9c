#include "commands/transcription.hpp"

namespace corvanta {

std::span<const CommandEntry> transcription_commands() { return {}; }

}  // namespace corvanta
