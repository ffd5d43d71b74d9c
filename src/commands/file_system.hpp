// Commands of the file system module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> file_system_commands();

}  // namespace corvanta
