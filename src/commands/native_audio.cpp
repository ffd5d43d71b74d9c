#include "commands/native_audio.hpp"

namespace corvanta {

std::span<const CommandEntry> native_audio_commands() { return {}; }

}  // namespace corvanta
