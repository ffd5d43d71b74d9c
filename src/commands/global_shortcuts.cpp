#include "commands/global_shortcuts.hpp"

namespace corvanta {

std::span<const CommandEntry> global_shortcuts_commands() { return {}; }

}  // namespace corvanta
