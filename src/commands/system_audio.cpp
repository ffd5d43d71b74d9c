#include "commands/system_audio.hpp"

namespace corvanta {

std::span<const CommandEntry> system_audio_commands() { return {}; }

}  // namespace corvanta
