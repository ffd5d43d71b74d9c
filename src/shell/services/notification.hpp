// The "notification" service over org.freedesktop.Notifications (GDBus):
//   notify / show         {title, body?, icon?} or {options: {...}} -> null
//   is_permission_granted -> true; request_permission, permission_state, check_permissions -> "granted"
//   get_pending, get_active, list_channels -> []
//   the other commands (channels, actions, listeners, cancel, batch) refuse as not supported.
#pragma once

#include "shell/app.hpp"

namespace corvanta::notification {

void install(App& app);

}  // namespace corvanta::notification
