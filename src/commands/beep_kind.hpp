// The feedback tones by name, shared by the tone service (commands/audio_feedback) and the
// shortcut press handler that asks for them (commands/shortcut_state.hpp).
#pragma once

namespace corvanta {

enum class BeepKind { Start, Release, Completion };

}  // namespace corvanta
