// Commands of the monitor module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

struct DaemonState {};

std::span<const CommandEntry> monitor_commands();

}  // namespace corvanta
