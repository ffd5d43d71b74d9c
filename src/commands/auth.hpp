// Commands of the auth module.
#pragma once

#include <memory>
#include <span>

#include "shell/core/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> auth_commands();

}  // namespace corvanta
