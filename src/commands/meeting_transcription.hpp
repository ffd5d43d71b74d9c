// Meeting audio commands: `meeting_transcribe_audio` uploads one recorded chunk to the
// speech-to-text endpoint and returns its text; `meeting_process_realtime_audio` is the
// placeholder of live analysis.
#pragma once

#include <span>
#include <string_view>

#include "shell/core/invocation.hpp"
#include "util/expected.hpp"

namespace corvanta {

// The reply of the meeting upload: one JSON object with a string `text` (other members ignored,
// a repeated member refused); the error is "error decoding response body".
Expected<std::string> read_meeting_transcription(std::string_view body);

std::span<const CommandEntry> meeting_transcription_commands();

}  // namespace corvanta
