// The global shortcuts module: the registry of key bindings (ShortcutState), its eight commands,
// and the press handler bound to every registered binding.
//
// Threads and locks:
// - Commands run on the runtime's workers. `shortcut_register` and `shortcut_unregister`
//   serialise on `registration_mutex` and call the global-shortcut service with the registry lock
//   (`mutex`) released: the service carries out registrations on its event thread, where the
//   press handler takes the registry lock, so waiting for it while holding that lock could
//   deadlock.
// - The press handler runs on the service's event thread. Lock order: the registry lock first,
//   then the recorder lock or the locks inside VadNativeState (taken by stop_vad_pipeline).
// - `vad_set_mode` (push-to-talk module) writes `vad_mode` under the registry lock.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "commands/shortcut_state.hpp"
#include "shell/core/args.hpp"
#include "shell/core/invocation.hpp"
#include "shell/services/global_shortcut.hpp"

namespace corvanta {

// One bound press handler: what shortcut_register gives the service for a binding.
struct ShortcutBinding {
    App* app = nullptr;
    std::string action;
    std::shared_ptr<ShortcutState> state;
    std::shared_ptr<ShortcutEffects> effects;
};

// The recording actions, compared byte for byte.
bool is_recording_action(std::string_view action);

// Runs on the service's event thread for every press and release; never fails.
void on_shortcut_pressed(const ShortcutBinding& binding, const std::string& shortcut, global_shortcut::KeyState state);

std::span<const CommandEntry> global_shortcuts_commands();

}  // namespace corvanta
