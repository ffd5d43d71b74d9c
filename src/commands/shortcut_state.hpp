// The registry of key bindings that the global shortcuts module keeps and the push-to-talk module
// sets the voice mode of (see global_shortcuts.hpp for the threads and the lock order), and what
// the press handler drives, as an interface that the setup step fills in: the shortcuts module
// includes no other command module.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/beep_kind.hpp"
#include "shell/core/app.hpp"
#include "util/expected.hpp"
#include "util/json_decode.hpp"

namespace corvanta {

// What the press handler drives: the tones, the recorder and the push-to-talk stop. The setup
// step gives the application's own (over its recorder, tone service and push-to-talk state);
// tests give their own.
class ShortcutEffects {
public:
    virtual ~ShortcutEffects() = default;
    // Plays a tone; false when there is no tone output (then nothing is played or logged).
    virtual bool beep(App& app, BeepKind kind) = 0;
    // The recorder lock; start_recorder and stop_recorder are called with it held.
    virtual std::mutex& recorder_lock() = 0;
    virtual Expected<void> start_recorder(App& app) = 0;
    virtual Expected<std::string> stop_recorder(App& app) = 0;
    // The push-to-talk stop sequence (stream, flag, worker, status).
    virtual void stop_vad(App& app) = 0;
};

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

    // Set once before the state is registered, never changed (so read without a lock). Without
    // it the recorder counts as not registered: shortcut_register fails for `recorderState`.
    std::shared_ptr<ShortcutEffects> effects;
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
