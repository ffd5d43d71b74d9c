#include "commands/meeting.hpp"

namespace corvanta {

std::span<const CommandEntry> meeting_commands() { return {}; }

}  // namespace corvanta
