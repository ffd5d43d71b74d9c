// Commands of the vad native module.
#pragma once

#include <memory>
#include <span>

#include "shell/invocation.hpp"

namespace corvanta {

class VadNativeState {
public:
    // Builds the state with VadConfig::from_env (reads WHISPER_API_URL, then WHISPER_API_KEY).
    static std::shared_ptr<VadNativeState> create_from_env() { return std::make_shared<VadNativeState>(); }
};

std::span<const CommandEntry> vad_native_commands();

}  // namespace corvanta
