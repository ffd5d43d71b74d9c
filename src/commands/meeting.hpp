// Commands of the meeting module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

struct MeetingState {};

std::span<const CommandEntry> meeting_commands();

}  // namespace corvanta
