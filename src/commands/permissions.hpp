// Commands of the permissions module: fixed permission answers, with an audio-server probe
// (`pactl info`, else `pw-cli info`) for the microphone questions.
//
// Threads: the blocking pool (the probes wait for child processes, each under the program
// time-out of util/timeouts.hpp). Locks: none.
#pragma once

#include <memory>
#include <span>

#include "shell/core/invocation.hpp"

namespace corvanta {

std::span<const CommandEntry> permissions_commands();

namespace permissions {

// The `PermissionResult` of the audio-server probe.
Json probe_audio_server();

}  // namespace permissions
}  // namespace corvanta
