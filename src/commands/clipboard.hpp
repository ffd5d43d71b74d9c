// Commands of the clipboard module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

struct ClipboardState {};

std::span<const CommandEntry> clipboard_commands();

}  // namespace corvanta
