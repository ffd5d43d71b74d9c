// The router of the platform services' own commands ("plugin:<service>|<command>").
// Each service registers its handlers when the shell installs it; the IPC layer routes a
// permitted "plugin:" call here after the permission gate.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/core/invocation.hpp"
#include "shell/core/reply.hpp"

namespace corvanta::platform {

// Answers the call through `reply` (from any thread). `inv.command` is the full name.
using Handler = std::function<void(Invocation&& inv, Reply&& reply)>;

void register_command(std::string full_name, Handler handler);

// The handler of "plugin:<service>|<command>", or nullptr.
const Handler* find_command(std::string_view full_name);

}  // namespace corvanta::platform
