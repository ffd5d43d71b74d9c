#include "commands/auth.hpp"

namespace corvanta {

std::span<const CommandEntry> auth_commands() { return {}; }

}  // namespace corvanta
