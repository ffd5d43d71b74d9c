// Commands of the system audio module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

struct SystemAudioState {};

std::span<const CommandEntry> system_audio_commands();

}  // namespace corvanta
