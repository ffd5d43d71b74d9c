// Commands of the screen recording module: screen-recording chunks saved under the product
// folder of the videos directory, the fixed list of screen sources, and the watcher commands
// that only log and emit "idle-state". No state; no locks.
#pragma once

#include <span>

#include "shell/core/invocation.hpp"

namespace corvanta {

std::span<const CommandEntry> screen_recording_commands();

}  // namespace corvanta
