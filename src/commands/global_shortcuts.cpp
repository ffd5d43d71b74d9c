#include "commands/global_shortcuts.hpp"

#include <fmt/format.h>

#include "shell/core/log.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kTarget = "corvanta::commands::global_shortcuts";

using global_shortcut::KeyState;

Json config_json(const ShortcutConfig& c) {
    Json j = Json::object();
    j["accelerator"] = c.accelerator;
    j["action"] = c.action;
    // The key is present even without a description, with null as its value, so readers of the
    // list see one shape.
    j["description"] = c.description ? Json(*c.description) : Json();
    j["enabled"] = c.enabled;
    return j;
}

global_shortcut::Handler make_handler(App& app, std::string action, std::shared_ptr<ShortcutState> state,
                                      std::shared_ptr<ShortcutEffects> effects) {
    // Copies of the returned lambda share this one constant binding. The state and effects are
    // kept alive by it, but the App is held as a plain pointer and must outlive the registration.
    auto binding = std::make_shared<const ShortcutBinding>(
        ShortcutBinding{&app, std::move(action), std::move(state), std::move(effects)});
    return [binding](const std::string& shortcut, KeyState key_state) {
        on_shortcut_pressed(*binding, shortcut, key_state);
    };
}

// ---- commands ---------------------------------------------------------------------------------

Expected<Json> shortcut_register(Invocation& inv) {
    App& app = *inv.app;
    CV_TRY(config, arg<ShortcutConfig>(inv, "config"));
    CV_TRY(state, state_arg<ShortcutState>(inv, "shortcutState"));
    // The recorder is reached through the effects the setup step gave the state.
    auto effects = state->effects;
    if (!effects) return state_missing(inv, "recorderState");
    auto& service = global_shortcut::service();
    const std::string& acc = config.accelerator;

    std::lock_guard registration(state->registration_mutex);
    std::optional<ShortcutConfig> previous;
    {
        std::lock_guard lock(state->mutex);
        if (auto it = state->shortcuts.find(acc); it != state->shortcuts.end()) previous = it->second;
    }
    bool previous_released = false;
    if (previous) previous_released = service.unregister_shortcut(acc).ok();

    log::info(kTarget, "Attempting to register shortcut: {}", acc);
    auto registered = service.register_shortcut(acc, make_handler(app, config.action, state, effects));
    if (registered) {
        {
            std::lock_guard lock(state->mutex);
            state->shortcuts[acc] = config;
        }
        log::info(kTarget, "Registered shortcut: {} -> {}", acc, config.action);
        return Json(true);
    }

    log::error(kTarget, "Failed to register shortcut {}: {}", acc, registered.error());
    // Keep the registry in step with what is grabbed: the earlier binding is taken again, and
    // dropped from the registry only when that fails too. An earlier binding the service did not
    // release is still live and stays listed.
    if (previous && previous_released) {
        auto restored = service.register_shortcut(acc, make_handler(app, previous->action, state, effects));
        if (!restored) {
            std::lock_guard lock(state->mutex);
            state->shortcuts.erase(acc);
        }
    }
    return err(fmt::format("Failed to register shortcut: {}", registered.error()));
}

Expected<Json> shortcut_unregister(Invocation& inv) {
    CV_TRY(accelerator, arg<std::string>(inv, "accelerator"));
    CV_TRY(state, state_arg<ShortcutState>(inv, "state"));

    std::lock_guard registration(state->registration_mutex);
    {
        // This lock ends before the service call, yet the entry cannot vanish in between, since
        // erasing it also needs registration_mutex, which is still held.
        std::lock_guard lock(state->mutex);
        if (!state->shortcuts.contains(accelerator)) return err(fmt::format("Shortcut not found: {}", accelerator));
    }
    auto released = global_shortcut::service().unregister_shortcut(accelerator);
    if (!released) {
        // The combination is still grabbed and still acts, so it stays listed (and removable).
        log::error(kTarget, "Failed to unregister shortcut {}: {}", accelerator, released.error());
        return err(fmt::format("Failed to unregister shortcut: {}", released.error()));
    }
    {
        std::lock_guard lock(state->mutex);
        state->shortcuts.erase(accelerator);
    }
    log::info(kTarget, "Unregistered shortcut: {}", accelerator);
    return Json(true);
}

Expected<Json> shortcut_get_all(Invocation& inv) {
    CV_TRY(state, state_arg<ShortcutState>(inv, "state"));
    // The entries are copied under the lock and turned into JSON after it is released, which keeps
    // the press handler's wait for the same lock short.
    std::vector<ShortcutConfig> copies;
    {
        std::lock_guard lock(state->mutex);
        for (const auto& [_, c] : state->shortcuts) copies.push_back(c);
    }
    Json out = Json::array();
    for (const auto& c : copies) out.push_back(config_json(c));
    return out;
}

Expected<Json> set_recording_mode(Invocation& inv, bool on) {
    CV_TRY(state, state_arg<ShortcutState>(inv, "state"));
    std::lock_guard lock(state->mutex);
    state->recording_mode = on;
    if (on) log::info(kTarget, "Started shortcut recording mode");
    else log::info(kTarget, "Stopped shortcut recording mode");
    return Json(true);
}

Expected<Json> shortcut_start_recording(Invocation& inv) { return set_recording_mode(inv, true); }
Expected<Json> shortcut_stop_recording(Invocation& inv) { return set_recording_mode(inv, false); }

Expected<Json> shortcut_register_conditional(Invocation& inv) {
    CV_TRY(accelerator, arg<std::string>(inv, "accelerator"));
    CV_TRY(shortcut_type, arg<std::string>(inv, "shortcutType"));
    CV_TRY(state, state_arg<ShortcutState>(inv, "state"));
    std::lock_guard lock(state->mutex);
    // Only the registry changes here; the shortcut service is not called, so registration_mutex is
    // not needed. A second call for the same accelerator replaces the stored type.
    state->conditional_shortcuts[accelerator] = ConditionalShortcut{accelerator, shortcut_type, "meeting_mode"};
    log::info(kTarget, "Registered conditional shortcut: {} (type: {})", accelerator, shortcut_type);
    return Json(true);
}

Expected<Json> shortcut_unregister_conditional(Invocation& inv) {
    CV_TRY(accelerator, arg<std::string>(inv, "accelerator"));
    CV_TRY(state, state_arg<ShortcutState>(inv, "state"));
    std::lock_guard lock(state->mutex);
    if (state->conditional_shortcuts.erase(accelerator) == 0)
        return err(fmt::format("Conditional shortcut not found: {}", accelerator));
    log::info(kTarget, "Unregistered conditional shortcut: {}", accelerator);
    return Json(true);
}

// Emits the action of a listed binding as a press would, but plays no tone and leaves the recorder
// and VAD alone. The event type appears only in the log line; one event is emitted whatever it
// says.
Expected<Json> shortcut_debug_trigger(Invocation& inv) {
    App& app = *inv.app;
    CV_TRY(accelerator, arg<std::string>(inv, "accelerator"));
    CV_TRY(event_type, opt_arg<std::string>(inv, "eventType"));
    CV_TRY(state, state_arg<ShortcutState>(inv, "state"));
    std::lock_guard lock(state->mutex);
    // Lookup and use of the iterator share one lock, so the entry cannot be erased before its
    // action is read.
    auto it = state->shortcuts.find(accelerator);
    if (it == state->shortcuts.end()) return err(fmt::format("Shortcut not found for debugging: {}", accelerator));
    std::string type = event_type.value_or("press+release");
    log::info(kTarget, "DEBUG: Triggering shortcut {} with event type: {}", accelerator, type);
    auto emitted = app.emit("shortcut-triggered", Json(it->second.action));
    if (!emitted) return err(fmt::format("Failed to emit shortcut event: {}", emitted.error()));
    return Json(true);
}

// The strings are the names callers use and differ in style from the function names, so renaming a
// function must leave its string as it is.
constexpr CommandEntry kCommands[] = {
    {"shortcut_register", &shortcut_register, Pool::Worker},
    {"shortcut_unregister", &shortcut_unregister, Pool::Worker},
    {"shortcut_getAll", &shortcut_get_all, Pool::Worker},
    {"shortcut_startRecording", &shortcut_start_recording, Pool::Worker},
    {"shortcut_stopRecording", &shortcut_stop_recording, Pool::Worker},
    {"shortcut_registerConditional", &shortcut_register_conditional, Pool::Worker},
    {"shortcut_unregisterConditional", &shortcut_unregister_conditional, Pool::Worker},
    {"shortcut_debug_trigger", &shortcut_debug_trigger, Pool::Worker},
};

}  // namespace

bool is_recording_action(std::string_view action) {
    // "toggle" and "toggle-recording" mean the same. A name added here also needs a place in the
    // start and stop conditions of on_shortcut_pressed, or its press would sound a tone and emit
    // an event without touching the recorder.
    return action == "toggle" || action == "toggle-recording" || action == "start-recording" ||
           action == "stop-recording";
}

void on_shortcut_pressed(const ShortcutBinding& b, const std::string& shortcut, KeyState key_state) {
    // A press and its release arrive as two calls; dropping the release makes one keystroke act
    // once.
    if (key_state == KeyState::Released) return;
    App& app = *b.app;
    ShortcutState& state = *b.state;
    const std::string& action = b.action;

    log::info(kTarget, "Global shortcut triggered: {} -> {}", shortcut, action);
    // Other actions are only forwarded as an event, with no tone and without taking the registry
    // lock.
    if (!is_recording_action(action)) {
        (void)app.emit("shortcut-triggered", Json(action));
        return;
    }

    bool vad_mode = false;
    {
        std::lock_guard lock(state.mutex);
        vad_mode = state.vad_mode;
    }
    bool was_active = false;
    {
        std::lock_guard lock(state.mutex);
        // The activity flag that matters depends on the mode. It is read before anything changes,
        // so an idle press gives the Start tone and an active one the Release tone. The lock is
        // dropped again before the tone and the event.
        was_active = vad_mode ? state.vad_active : state.recorder_active;
    }
    (void)b.effects->beep(app, was_active ? BeepKind::Release : BeepKind::Start);
    (void)app.emit("shortcut-triggered", Json(action));

    // In this mode the press flips vad_active whichever recording action is bound; the action's
    // name is not compared again.
    if (vad_mode) {
        std::lock_guard lock(state.mutex);
        if (!state.vad_active) {
            log::info(kTarget, "[Shortcut] Starting VAD pipeline...");
            // Starting here means setting the flag and emitting a request; the pipeline itself is
            // not launched by this handler. With the flag set, the next press takes the stop
            // branch.
            state.vad_active = true;
            (void)app.emit("vad:start-requested", Json::object());
        } else {
            log::info(kTarget, "[Shortcut] Stopping VAD pipeline...");
            b.effects->stop_vad(app);
            state.vad_active = false;
            Json payload = Json::object();
            payload["reason"] = "shortcut";
            (void)app.emit("vad:stopped", payload);
            log::info(kTarget, "[Shortcut] VAD stopped");
        }
        return;
    }

    std::lock_guard lock(state.mutex);
    std::lock_guard recorder_lock(b.effects->recorder_lock());
    // Read afresh, because the lock was released after the tone was chosen and the flag may have
    // changed since.
    bool active = state.recorder_active;
    // At most one of start and stop holds, as they need opposite values of active.
    // "start-recording" while already active matches neither and leaves the recorder alone, while
    // "toggle" matches exactly one.
    bool start = !active && (action == "toggle" || action == "toggle-recording" || action == "start-recording");
    bool stop = active && (action == "toggle" || action == "toggle-recording" || action == "stop-recording");
    if (start) {
        log::info(kTarget, "[Shortcut] Starting recording...");
        auto started = b.effects->start_recorder(app);
        // The flag moves only when the recorder call succeeds. After a failed stop it stays true,
        // so the next "toggle" tries to stop again rather than start a second recording.
        if (started) {
            state.recorder_active = true;
            log::info(kTarget, "[Shortcut] Recording started");
        } else {
            log::error(kTarget, "[Shortcut] Failed to start recording: {}", started.error());
        }
    } else if (stop) {
        log::info(kTarget, "[Shortcut] Stopping recording...");
        auto stopped = b.effects->stop_recorder(app);
        if (stopped) {
            state.recorder_active = false;
            log::info(kTarget, "[Shortcut] Recording stopped: {}", *stopped);
        } else {
            log::error(kTarget, "[Shortcut] Failed to stop recording: {}", stopped.error());
        }
    }
    // The recorder lock is released before the registry lock (reverse order of declaration).
}

// The span points into kCommands, which has static storage, so it stays valid for the life of the
// program.
std::span<const CommandEntry> global_shortcuts_commands() { return kCommands; }

}  // namespace corvanta
