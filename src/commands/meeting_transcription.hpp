// Commands meeting_transcribe_audio, meeting_process_realtime_audio (module meeting) that talk to the outside services.
#pragma once

#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

std::span<const CommandEntry> meeting_transcription_commands();

}  // namespace corvanta
