#include "commands/screenshot.hpp"

namespace corvanta {

std::span<const CommandEntry> screenshot_commands() { return {}; }

}  // namespace corvanta
