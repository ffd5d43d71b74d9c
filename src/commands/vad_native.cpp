#include "commands/vad_native.hpp"

namespace corvanta {

std::span<const CommandEntry> vad_native_commands() { return {}; }

}  // namespace corvanta
