// Commands of the transcription module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

struct TranscriptionState {};

std::span<const CommandEntry> transcription_commands();

}  // namespace corvanta
