#include "shell/services/shell_process.hpp"

namespace corvanta::shell_service {

void install(App&) {}

}  // namespace corvanta::shell_service
