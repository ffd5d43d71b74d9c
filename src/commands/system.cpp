#include "commands/system.hpp"

namespace corvanta {

std::span<const CommandEntry> system_commands() { return {}; }

}  // namespace corvanta
