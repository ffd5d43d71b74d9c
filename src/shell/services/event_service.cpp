/*
 * Registers the page commands that subscribe to events and send them. Listening and unlistening
 * change the shared EventListeners under the caller's window label, a general emit goes through
 * the app, and a targeted one goes to the callback given to install. The event name is checked
 * before any of these take effect.
 */
#include "shell/services/event_service.hpp"

#include "shell/core/args.hpp"
#include "shell/ipc/platform_commands.hpp"

namespace corvanta::event_service {

namespace {

constexpr std::string_view kService = "event";

Expected<std::string> event_name_arg(Invocation& inv) {
    CV_TRY(event, arg<std::string>(inv, "event"));
    if (!is_valid_event_name(event))
        return err("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + event);
    return event;
}

// Takes a plain string or an object with a string `label`, so "main" and {"label": "main"} give
// the same result. Other shapes are an argument error.
Expected<std::string> target_label(Invocation& inv) {
    CV_TRY(target, arg<Json>(inv, "target"));
    if (target.is_string()) return target.get<std::string>();
    if (target.is_object()) {
        auto it = target.find("label");
        if (it != target.end() && it->is_string()) return it->get<std::string>();
    }
    return err("invalid args `target` for command `" + inv.command + "`: expected a webview label");
}

}  // namespace

void install(ipc::PlatformCommands& commands, std::shared_ptr<ipc::EventListeners> listeners, EmitTo emit_to) {
        commands.register_body(kService, "listen", Pool::Caller, [listeners](Invocation& inv) -> Expected<Json> {
        CV_TRY(event, event_name_arg(inv));
        return Json(listeners->add(inv.window_label, event));
    });
    commands.register_body(kService, "unlisten", Pool::Caller, [listeners](Invocation& inv) -> Expected<Json> {
        CV_TRY(event, event_name_arg(inv));
        CV_TRY(id, arg<uint64_t>(inv, "eventId"));
        (void)event;
        // The event name was only validated; the removal itself goes by the caller's label and the
        // id.
        listeners->remove(inv.window_label, id);
        return Json();
    });
    commands.register_body(kService, "emit", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(event, event_name_arg(inv));
        CV_TRY(payload, opt_arg<Json>(inv, "payload"));
        CV_TRY_VOID(inv.app->emit(event, payload.value_or(Json())));
        return Json();
    });
    commands.register_body(kService, "emit_to", Pool::Caller, [emit_to](Invocation& inv) -> Expected<Json> {
        CV_TRY(target, target_label(inv));
        CV_TRY(event, event_name_arg(inv));
        CV_TRY(payload, opt_arg<Json>(inv, "payload"));
        // The callback takes JSON text, so the payload is serialized here; a missing payload is
        // sent as null.
        emit_to(std::move(target), std::move(event), dump_json(payload.value_or(Json()), true));
        return Json();
    });
}

}  // namespace corvanta::event_service
