// Commands of the updater module.
#pragma once

#include <memory>
#include <span>

#include "shell/core/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> updater_commands();

}  // namespace corvanta
