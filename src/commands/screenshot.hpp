// Commands of the screenshot module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> screenshot_commands();

}  // namespace corvanta
