// Commands of the global shortcuts module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

struct ShortcutState {};

std::span<const CommandEntry> global_shortcuts_commands();

}  // namespace corvanta
