// The registry of key bindings that the global shortcuts module keeps and the push-to-talk module
// sets the voice mode of (see global_shortcuts.hpp for the threads and the lock order).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/json_decode.hpp"

namespace corvanta {

struct ShortcutConfig {
    std::string accelerator;
    std::string action;
    std::optional<std::string> description;  // missing and null both mean absent
    bool enabled = false;                    // stored and returned, never consulted
};

struct ConditionalShortcut {
    std::string accelerator;
    std::string shortcut_type;
    std::string condition;  // always "meeting_mode"
};

struct ShortcutState {
    // The registry lock: guards every field below.
    std::mutex mutex;
    // Keyed by the accelerator text exactly as the interface sent it.
    std::map<std::string, ShortcutConfig> shortcuts;
    std::map<std::string, ConditionalShortcut> conditional_shortcuts;
    bool recording_mode = false;   // shortcut capture announced by the interface; nothing reads it
    bool recorder_active = false;  // the press handler started the recorder and has not stopped it
    bool vad_mode = false;         // written only by vad_set_mode: presses drive push-to-talk
    bool vad_active = false;       // the press handler asked for push-to-talk and has not stopped it

    // Held for the whole of shortcut_register and shortcut_unregister (never by the press
    // handler), so the two keep `shortcuts` and the service's grabs in step without holding
    // `mutex` while they wait for the service.
    std::mutex registration_mutex;
};

template <>
struct JsonDecode<ShortcutConfig> {
    static Expected<ShortcutConfig> decode(const Json& j) {
        return decode_record<ShortcutConfig>(j, "ShortcutConfig", field("accelerator", &ShortcutConfig::accelerator),
                                             field("action", &ShortcutConfig::action),
                                             field("description", &ShortcutConfig::description),
                                             field("enabled", &ShortcutConfig::enabled));
    }
};

}  // namespace corvanta
