#include "commands/file_system.hpp"

namespace corvanta {

std::span<const CommandEntry> file_system_commands() { return {}; }

}  // namespace corvanta
