// The webview application shell: GTK application, windows and webviews, the IPC layer over the
// "ipc" URI scheme, events to webviews, the tray icon and the registered platform services.
// Only this layer knows WebKit. GTK is used here and, for their widgets and the clipboard, by the
// window and clipboard command modules.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/invocation.hpp"
#include "shell/core/log.hpp"
#include "shell/core/reply.hpp"
#include "shell/core/run_body.hpp"

namespace corvanta::gtk {
class GtkWindows;
}
namespace corvanta::ipc {
class EventListeners;
class PlatformCommands;
}

namespace corvanta::shell {

// What a service's installer gets: the application and the shell's parts that services build on.
struct ServiceHost {
    App& app;
    ipc::PlatformCommands& commands;  // the shell's table of platform commands; register here
    std::shared_ptr<gtk::GtkWindows> windows;
    std::shared_ptr<ipc::EventListeners> listeners;
    // Queues an event to the webviews of one target (see event_service).
    std::function<void(std::string target, std::string event, std::string payload_json)> emit_to;
};

// One entry of the service table: its name, and what registers its commands (null for a name
// whose calls the system's own commands or the log facility serve).
struct Service {
    std::string_view name;
    void (*install)(ServiceHost& host) = nullptr;
};

// The services built on the shell's own parts, for the service table.
void install_event_service(ServiceHost& host);    // "plugin:event|..."
void install_core_queries(ServiceHost& host);     // "plugin:app|..." and "plugin:path|..."
void install_window_service(ServiceHost& host);   // window and webview queries
void install_resources_service(ServiceHost& host);
void install_image_service(ServiceHost& host);
void install_menu_service(ServiceHost& host);
void install_tray_service(ServiceHost& host);

using SetupStep = std::function<Expected<void>(App& app)>;

struct Builder {
    std::string invoke_key;                // 20 Z85 characters, made by make_builder
    std::vector<Service> services;         // installed in this order
    std::shared_ptr<log::Logger> logger;   // installed by build(); its records become "log://log"
    CommandHandler command_handler;
    // The table behind `command_handler`, when it has one (the router runs pool commands from it).
    std::function<const CommandEntry*(std::string_view)> command_lookup;
    SetupStep setup;
};

// Creates a builder with a fresh per-launch invoke key (16 random bytes, Z85). Aborts when the
// system random source fails.
Builder make_builder();

// Builds the application from the builder and the configuration, runs the GTK event loop and
// returns its exit code. Creates the log outputs and the tray icon before the loop runs; creates
// the windows marked for creation and then calls the setup step once the loop is ready.
// Fails (without running the loop) when the application cannot be built.
Expected<int> build_and_run(Builder builder, std::shared_ptr<const AppConfig> config);

// The running application (null before build_and_run has created it).
App* current_app();

}  // namespace corvanta::shell
