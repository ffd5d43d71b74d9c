// Commands analyze_screenshot, summarize_transcript (module screenshot) that talk to the outside services.
#pragma once

#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

std::span<const CommandEntry> screenshot_analysis_commands();

}  // namespace corvanta
