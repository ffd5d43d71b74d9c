// The "tray" service: tray icons (shell/gtk/tray.hpp), each a resource of the table. The
// configured tray icon has the id "main" and is never dropped with a page.
//   new {id?, icon?, menu?, tooltip?, title?, menuOnLeftClick?, iconAsTemplate?, tempDirPath?} -> {rid, id}
//   get_by_id {id} -> rid | null; remove_by_id {id} -> null
//   set_icon, set_menu, set_title, set_visible, set_temp_dir_path, set_icon_with_as_template {rid, ...}
//   set_tooltip, set_show_menu_on_left_click, set_icon_as_template: stored, no effect (the
//   indicator protocol cannot show them).
// Bodies run on the main thread.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/core/app.hpp"
#include "shell/core/config.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::tray {

// Registers the commands (the menus must be installed first).
void install(ipc::PlatformCommands& commands);

// Creates the configured tray icon; `icon` may be null. Main thread, before the loop runs.
Expected<void> create_configured(App& app, const TrayConfig& config, GdkPixbuf* icon);

}  // namespace corvanta::tray
