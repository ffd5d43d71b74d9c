// Commands of the screenshot module: `capture_screenshot` and `capture_window` capture the first
// screen of the capture layer and return the PNG with its size and time stamp. No state; no
// locks; a capture may wait for the desktop portal, so they run on the blocking pool.
#pragma once

#include <span>

#include "shell/core/invocation.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta {

// The `ScreenCapture` of the first screen, or the capture's error text.
Expected<Json> capture_first_screen();

std::span<const CommandEntry> screenshot_commands();

}  // namespace corvanta
