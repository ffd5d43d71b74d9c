// The "shell" service: sidecar programs beside the executable, with output events, and kill.
#pragma once

#include "shell/app.hpp"

namespace corvanta::shell_service {

// Installs the service and registers its platform commands (spawn, kill).
void install(App& app);

}  // namespace corvanta::shell_service
