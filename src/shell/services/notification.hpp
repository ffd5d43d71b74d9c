// The "notification" service over org.freedesktop.Notifications on the session bus (GDBus):
//   notify / show {title, body?, icon?, actionTypeId?} or {options: {...}} -> the server's id
//   batch {notifications: [options, ...]} -> [id, ...]
//   get_active -> [{id, title, body}] of the notifications shown and not closed yet (followed
//     through the NotificationClosed signal); remove_active {notifications: [{id}]} -> null
//   register_action_types {types: [{id, actions: [{id, title}]}]} -> null
//   register_listener {event: "actionPerformed"} -> listener id; then an ActionInvoked signal
//     for one of our notifications emits "notification://action" {id, actionId}
//   is_permission_granted -> whether a server answers GetServerInformation;
//     request_permission, permission_state, check_permissions -> "granted" / "denied" likewise
//   get_pending, list_channels -> []; cancel, create_channel, delete_channel -> null
//     (no scheduled notifications and no channels on this desktop)
// The calls to the server are GDBus async calls answered on the main loop (each waits at most the
// notification time-out and holds no thread meanwhile); signals are handled there too. When the
// server's name loses its owner or changes owner, the active list is emptied.
#pragma once

#include "shell/core/app.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::notification {

void install(ipc::PlatformCommands& commands, App& app);

}  // namespace corvanta::notification
