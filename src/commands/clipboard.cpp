#include "commands/clipboard.hpp"

namespace corvanta {

std::span<const CommandEntry> clipboard_commands() { return {}; }

}  // namespace corvanta
