#include "commands/whisper_local.hpp"

namespace corvanta {

std::span<const CommandEntry> whisper_local_commands() { return {}; }

}  // namespace corvanta
