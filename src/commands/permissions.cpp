#include "commands/permissions.hpp"

namespace corvanta {

std::span<const CommandEntry> permissions_commands() { return {}; }

}  // namespace corvanta
