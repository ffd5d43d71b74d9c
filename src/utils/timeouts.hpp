// Time-outs of the desktop commands (clipboard, paste, permission probes): build settings with
// an environment override of the same name, read on each call.
//   CORVANTA_PROGRAM_TIMEOUT_MS: how long `which`, `xdotool`, `pactl` and `pw-cli` may run.
//   CORVANTA_CLIPBOARD_TIMEOUT_MS: how long a clipboard read may wait for the clipboard's owner.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#ifndef CORVANTA_PROGRAM_TIMEOUT_MS_DEFAULT
#define CORVANTA_PROGRAM_TIMEOUT_MS_DEFAULT 10000
#endif
#ifndef CORVANTA_CLIPBOARD_TIMEOUT_MS_DEFAULT
#define CORVANTA_CLIPBOARD_TIMEOUT_MS_DEFAULT 10000
#endif

namespace corvanta::timeouts {

inline std::chrono::milliseconds from_env(const char* name, long fallback) {
    if (const char* v = std::getenv(name); v && *v) {
        char* end = nullptr;
        long ms = std::strtol(v, &end, 10);
        if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(fallback);
}

inline std::chrono::milliseconds program() {
    return from_env("CORVANTA_PROGRAM_TIMEOUT_MS", CORVANTA_PROGRAM_TIMEOUT_MS_DEFAULT);
}

inline std::chrono::milliseconds clipboard() {
    return from_env("CORVANTA_CLIPBOARD_TIMEOUT_MS", CORVANTA_CLIPBOARD_TIMEOUT_MS_DEFAULT);
}

}  // namespace corvanta::timeouts
