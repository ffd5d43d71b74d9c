// Commands of the screen recording module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> screen_recording_commands();

}  // namespace corvanta
