#include "commands/screenshot_analysis.hpp"

namespace corvanta {

std::span<const CommandEntry> screenshot_analysis_commands() { return {}; }

}  // namespace corvanta
