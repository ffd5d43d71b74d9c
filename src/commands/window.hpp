// Commands of the window module.
#pragma once

#include <memory>
#include <span>

#include "shell/core/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> window_commands();

}  // namespace corvanta
