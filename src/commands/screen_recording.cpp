#include "commands/screen_recording.hpp"

namespace corvanta {

std::span<const CommandEntry> screen_recording_commands() { return {}; }

}  // namespace corvanta
