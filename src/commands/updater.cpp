#include "commands/updater.hpp"

namespace corvanta {

std::span<const CommandEntry> updater_commands() { return {}; }

}  // namespace corvanta
