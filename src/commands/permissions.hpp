// Commands of the permissions module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> permissions_commands();

}  // namespace corvanta
