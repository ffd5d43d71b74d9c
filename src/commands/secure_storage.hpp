// Commands of the secure storage module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> secure_storage_commands();

}  // namespace corvanta
