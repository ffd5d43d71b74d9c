// Commands of the system module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> system_commands();

}  // namespace corvanta
