#include "commands/window.hpp"

namespace corvanta {

std::span<const CommandEntry> window_commands() { return {}; }

}  // namespace corvanta
