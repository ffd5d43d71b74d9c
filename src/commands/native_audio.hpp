// Commands of the native audio module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

class NativeAudioRecorder {
public:
    // Called once after the event loop ends: a running recording finalises its WAV file.
    void finalize_at_exit() {}
};

std::span<const CommandEntry> native_audio_commands();

}  // namespace corvanta
