#include "commands/secure_storage.hpp"

namespace corvanta {

std::span<const CommandEntry> secure_storage_commands() { return {}; }

}  // namespace corvanta
