// The transport of the IPC: the "ipc" URI scheme on the windows' WebKit web context. Each request
// is copied into an ipc::Request (method, URI, headers, body up to the cap, the calling window)
// and handed to the router; the answer is finished on the main thread, whatever thread gives it.
#pragma once

#include <memory>

#include "shell/core/app.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/ipc/router.hpp"

namespace corvanta::gtk {

struct IpcTransport {
    std::shared_ptr<const ipc::Router> router;
    std::shared_ptr<GtkWindows> windows;
    std::shared_ptr<MainThread> main;
};

// Registers the scheme (CORS-enabled) on the web context of `transport->windows`. Main thread,
// once, before the first webview is created. The transport must live for the rest of the process.
void register_ipc_scheme(IpcTransport* transport);

// Handles one request of the scheme (what the registered handler does). Main thread. Exposed
// for the IPC benchmark, which shares the scheme with a bare echo.
void handle_ipc_request(WebKitURISchemeRequest* request, IpcTransport* transport);

}  // namespace corvanta::gtk
