// The "menu" service: menus the interface builds, shown as window menu bars, popups and tray
// menus (shell/gtk/menu_widgets.hpp). Every menu, submenu and item is a resource (`rid`).
//   new {kind, options} -> {rid, id}; create_default -> {rid, id}
//   the other commands take {rid, kind} of the menu or item they act on (see docs/ipc.md).
// Activating a MenuItem, Check or Icon item emits "menu://event" {id} to every webview; the
// predefined items act by themselves. Bodies run on the main thread.
#pragma once

#include <memory>

#include "shell/core/app.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/menu_widgets.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::menu {

// The node of a menu resource, or the error text naming `command`.
Expected<std::shared_ptr<Node>> find_menu(App& app, uint64_t rid, std::string_view command);

void install(ipc::PlatformCommands& commands, App& app, std::shared_ptr<gtk::GtkWindows> windows);

}  // namespace corvanta::menu
