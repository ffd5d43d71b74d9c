#include "commands/monitor.hpp"

namespace corvanta {

std::span<const CommandEntry> monitor_commands() { return {}; }

}  // namespace corvanta
