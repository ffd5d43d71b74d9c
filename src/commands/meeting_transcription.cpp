#include "commands/meeting_transcription.hpp"

namespace corvanta {

std::span<const CommandEntry> meeting_transcription_commands() { return {}; }

}  // namespace corvanta
