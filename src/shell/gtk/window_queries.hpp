// The window and webview queries of the core services ("plugin:window|...", "plugin:webview|..."),
// read on the main thread. Each acts on the window named by the optional `label` argument, else on
// the calling window. Positions and sizes are physical pixels; monitors are
// {name, size, position, workArea, scaleFactor}.
#pragma once

#include <memory>

#include "shell/core/app.hpp"
#include "shell/gtk/gtk_windows.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::gtk {

void install_window_queries(ipc::PlatformCommands& commands, std::shared_ptr<GtkWindows> windows);

}  // namespace corvanta::gtk
