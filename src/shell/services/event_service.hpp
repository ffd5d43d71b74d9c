// The core event service: "plugin:event|listen", "unlisten", "emit" and "emit_to".
//   listen   {event}                    -> listener id (events of that name reach the calling webview)
//   unlisten {event, eventId}           -> null
//   emit     {event, payload?}          -> null (to every webview and native listener)
//   emit_to  {target, event, payload?}  -> null (target: a webview label, or {label})
// Listeners of a webview are dropped when it commits a new load.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/core/app.hpp"
#include "shell/ipc/events.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::event_service {

using EmitTo = std::function<void(std::string target, std::string event, std::string payload_json)>;

void install(ipc::PlatformCommands& commands, std::shared_ptr<ipc::EventListeners> listeners, EmitTo emit_to);

}  // namespace corvanta::event_service
