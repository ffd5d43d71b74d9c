// The table of interface commands: every module's entries, fixed at build time.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "shell/core/invocation.hpp"

namespace corvanta {

// All entries in module order.
const std::vector<CommandEntry>& command_table();

// The entry whose name equals `name` byte for byte, or nullptr.
const CommandEntry* find_command(std::string_view name);

}  // namespace corvanta
