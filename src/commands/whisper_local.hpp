// Commands of the whisper local module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {


std::span<const CommandEntry> whisper_local_commands();

}  // namespace corvanta
