// The assembly of the GTK shell: the application, the log outputs, the services, the IPC
// transport, the tray, and the windows once the loop is ready.
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/permissions.hpp"
#include "shell/gtk/event_sink.hpp"
#include "util/gobject.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/ipc_scheme.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/object_watch.hpp"
#include "shell/gtk/theme.hpp"
#include "shell/gtk/web_context.hpp"
#include "shell/gtk/window_queries.hpp"
#include "shell/ipc/events.hpp"
#include "shell/ipc/page_script.hpp"
#include "shell/ipc/router.hpp"
#include "shell/core/runtime.hpp"
#include "shell/services/core_queries.hpp"
#include "shell/services/deep_link.hpp"
#include "shell/services/event_service.hpp"
#include "shell/services/image.hpp"
#include "shell/services/portal_settings.hpp"
#include "shell/services/menu.hpp"
#include "shell/services/resources.hpp"
#include "shell/services/tray.hpp"
#include "util/encoding.hpp"
#include "util/paths.hpp"
#include "util/url.hpp"

namespace corvanta::shell {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "corvanta::shell";
constexpr std::string_view kMainLabel = "main";

// Everything the running shell holds. Created once and never freed: the process ends with _exit.
struct Shell {
    Builder builder;
    std::shared_ptr<const AppConfig> config;
    App* app = nullptr;
    GtkApplication* application = nullptr;
    std::shared_ptr<gtk::GtkMainThread> main;
    std::shared_ptr<ipc::EventListeners> listeners;
    // The platform services' commands; the router looks them up, the services register them.
    std::shared_ptr<ipc::PlatformCommands> commands = std::make_shared<ipc::PlatformCommands>();
    std::shared_ptr<gtk::GtkWindows> windows;
    std::shared_ptr<gtk::GtkEventSink> sink;
    gtk::IpcTransport transport;
    std::vector<gtk::GObjectPtr<GdkPixbuf>> icons;  // largest first
    std::unique_ptr<portal_settings::ColourSchemeWatch> colour_scheme;
    bool activated = false;
};

App* g_app = nullptr;

[[noreturn]] void fatal(const std::string& message) {
    log::eprint_line(message);
    std::abort();
}

// The window icons: the configured pixels scaled down to the sizes window managers use.
std::vector<gtk::GObjectPtr<GdkPixbuf>> make_icons(const Icon* icon) {
    std::vector<gtk::GObjectPtr<GdkPixbuf>> out;
    if (!icon || icon->width == 0 || icon->height == 0) return out;
    auto pixels = icon->pixels();
    if (pixels.size() < static_cast<std::size_t>(icon->width) * icon->height * 4) return out;
    // The pixels are static data or held by the configuration for the whole run: no copy.
    gtk::GObjectPtr<GdkPixbuf> full(gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                             static_cast<int>(icon->width),
                                                             static_cast<int>(icon->height),
                                                             static_cast<int>(icon->width * 4), nullptr, nullptr));
    if (!full) return out;
    GdkPixbuf* source = full.get();
    for (int size : {256, 128, 64, 32, 16}) {
        if (static_cast<int>(icon->width) < size) continue;
        gtk::GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR));
        if (!scaled) break;
        source = scaled.get();
        out.push_back(std::move(scaled));
    }
    if (out.empty()) out.push_back(std::move(full));
    return out;
}

// WebKit's URL patterns have no port: the pattern admits the interface host, and the page script
// itself checks the whole origin, port included, before it defines anything.
std::string script_allow_pattern(const std::string& interface_origin) {
    auto parsed = url::parse(interface_origin);
    if (!parsed) return {};
    return parsed->scheme + "://" + parsed->host + "/*";
}

Expected<std::shared_ptr<log::Logger>> make_logger(const AppConfig& config) {
    auto dir = paths::app_log_dir(config.identifier);
    if (!dir) return err("failed to resolve the log directory: " + dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return err(fmt::format("failed to create the log directory {}: {}", dir->string(), ec.message()));
    log::LoggerOptions options;
    options.file_path = (*dir / (config.product_name + ".log")).string();
    return std::make_shared<log::Logger>(std::move(options));
}

// Records become "log://log" events from a task of their own. Nothing on this path may log.
void route_records_to_interface(log::Logger& logger, App* app) {
    logger.set_on_record([app](const std::string& line, log::Level level) {
        runtime::spawn([app, line, level] {
            Json payload = Json::object();
            payload["message"] = line;
            payload["level"] = static_cast<int>(level);
            (void)app->emit("log://log", payload);
        });
    });
}

// The one web context of the windows and the IPC scheme, its data under the identifier's folders.
// Without a home directory WebKit's default context is used.
gtk::GObjectPtr<WebKitWebContext> make_web_context(const AppConfig& config) {
    auto folders = gtk::web_data_folders(config.identifier);
    if (!folders) {
        log::warn(kTarget, "the webview's data folders are unknown ({}); WebKit chooses them", folders.error());
        return {};
    }
    // WebKit named its folders after the program's file name, as started (argv[0]).
    const char* program = g_get_prgname() ? g_get_prgname() : program_invocation_short_name;
    for (const auto& problem : gtk::move_earlier_web_data(*folders, program ? program : ""))
        log::warn(kTarget, "the webview's earlier data was not moved: {}", problem);
    return gtk::make_web_context(*folders);
}

void install_services(Shell& s) {
    auto sink = s.sink;
    ServiceHost host{*s.app, *s.commands, s.windows, s.listeners,
                     [sink](std::string target, std::string event, std::string payload) {
                         sink->post_to(std::move(target), std::move(event), std::move(payload));
                     }};
    for (const auto& service : s.builder.services)
        if (service.install) service.install(host);
}

// Test seam (CORVANTA_TEST_SEAMS=1): the app-wide event "test:log-debug" writes its string
// payload as a Debug record, so that a test can watch one reach the page.
void install_test_seams(App& app) {
    deep_link::install_test_seam(app);
    gtk::install_object_watch_seam(app);
    const char* on = std::getenv("CORVANTA_TEST_SEAMS");
    if (!on || std::strcmp(on, "1") != 0) return;
    app.listen_native("test:log-debug", [](const std::string& payload) {
        auto parsed = parse_json(payload);
        if (parsed && parsed->is_string()) log::debug(kTarget, "{}", parsed->get<std::string>());
    });
}

// With `gtk_app_id` the identifier is the unique application id: a second launch hands over to
// the first and exits 0. Test seam: CORVANTA_TEST_GTK_APP_ID ("1" or "0") overrides the setting.
bool unique_instance(const AppConfig& config) {
    if (const char* v = std::getenv("CORVANTA_TEST_GTK_APP_ID")) {
        if (std::strcmp(v, "1") == 0) return true;
        if (std::strcmp(v, "0") == 0) return false;
    }
    return config.gtk_app_id;
}

void on_startup(GApplication*, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    gtk::register_ipc_scheme(&s.transport);
    // The desktop's colour scheme: dark sets GTK's dark preference, which the windows and the
    // pages' prefers-color-scheme follow; no preference and light clear it.
    s.colour_scheme = portal_settings::watch_colour_scheme([](portal_settings::ColourScheme scheme) {
        gtk::set_prefer_dark(scheme == portal_settings::ColourScheme::PreferDark);
    });
    if (s.config->tray) {
        GdkPixbuf* icon = s.icons.empty() ? nullptr : s.icons.front().get();
        auto made = tray::create_configured(*s.app, *s.config->tray, icon);
        if (!made) log::warn(kTarget, "[Tray] {}", made.error());
    }
}

void on_activate(GApplication*, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (s.activated) {
        // A second launch asked this instance to come forward.
        s.windows->present(kMainLabel);
        return;
    }
    s.activated = true;
    for (const auto& window : s.config->windows) {
        if (!window.create) continue;
        auto made = s.windows->create_on_main(window);
        if (!made) fatal("Failed to setup app: " + made.error());
    }
    if (s.builder.setup) {
        auto ready = s.builder.setup(*s.app);
        if (!ready) fatal("Failed to setup app: " + ready.error());
    }
    install_test_seams(*s.app);
}

}  // namespace

void install_event_service(ServiceHost& host) { event_service::install(host.commands, host.listeners, host.emit_to); }
void install_core_queries(ServiceHost& host) { core_queries::install(host.commands); }
void install_window_service(ServiceHost& host) { gtk::install_window_queries(host.commands, host.windows); }
void install_resources_service(ServiceHost& host) { resources::install(host.commands, host.app); }
void install_image_service(ServiceHost& host) { image::install(host.commands); }
void install_menu_service(ServiceHost& host) { menu::install(host.commands, host.app, host.windows); }
void install_tray_service(ServiceHost& host) { tray::install(host.commands); }

Builder make_builder() {
    uint8_t key[16];
    std::size_t got = 0;
    while (got < sizeof key) {
        ssize_t n = getrandom(key + got, sizeof key - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::eprint_line(std::string("the system random source failed: ") + std::strerror(errno));
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    Builder builder;
    builder.invoke_key = z85_encode(key);
    return builder;
}

static gboolean on_quit_signal(gpointer application) {
    g_application_quit(G_APPLICATION(application));
    return G_SOURCE_CONTINUE;
}

Expected<int> build_and_run(Builder builder, std::shared_ptr<const AppConfig> config) {
    if (!config) return err("no configuration");
    if (builder.invoke_key.size() != 20) return err("the invoke key is missing");
    auto* s = new Shell();
    s->builder = std::move(builder);
    s->config = config;
    s->app = new App(config);
    g_app = s->app;
    App& app = *s->app;

    // The log outputs: standard output, the log file, and the interface.
    if (!s->builder.logger) {
        CV_TRY(logger, make_logger(*config));
        s->builder.logger = std::move(logger);
    }
    route_records_to_interface(*s->builder.logger, s->app);
    log::install(s->builder.logger);

    g_set_application_name(config->product_name.c_str());
    bool unique = unique_instance(*config);
    const char* app_id = unique ? config->identifier.c_str() : nullptr;
    if (app_id && !g_application_id_is_valid(app_id)) return err("invalid application id: " + config->identifier);
    s->application = gtk_application_new(app_id, unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);

    s->main = std::make_shared<gtk::GtkMainThread>();
    app.set_main_thread(s->main);
    s->listeners = std::make_shared<ipc::EventListeners>();
    s->icons = make_icons(config->app_icon.get());

    std::string origin = ipc::origin_text(config->interface_origin);
    if (origin.empty()) return err("invalid interface origin: " + config->interface_origin);
    gtk::WebviewSettings settings;
    settings.page_script = ipc::page_script(s->builder.invoke_key, origin);
    settings.script_allow_pattern = script_allow_pattern(config->interface_origin);
    settings.interface_origin = config->interface_origin;
    settings.listeners = s->listeners;
    for (const auto& icon : s->icons) settings.icons.push_back(gtk::ref_object(icon.get()));
    settings.web_context = make_web_context(*config);
    // A page's resources go with it; they are released here, on the main thread.
    settings.on_page_gone = [app = s->app](const std::string& label) {
        if (auto table = resources::table(*app)) table->drop_owner(label);
    };
    settings.on_window_created = [](const std::string& label) {
        if (auto* m = menu::menus()) m->window_created(label);
    };
    s->windows = std::make_shared<gtk::GtkWindows>(app, s->application, std::move(settings));
    app.set_windows(s->windows);
    s->sink = std::make_shared<gtk::GtkEventSink>(app, s->main, s->windows, s->listeners);
    app.set_event_sink(s->sink);

    ipc::RouterOptions router;
    router.invoke_key = s->builder.invoke_key;
    router.interface_origin = config->interface_origin;
    router.permissions = config->permissions;
    router.command_handler = s->builder.command_handler;
    router.command_lookup = s->builder.command_lookup;
    router.platform_lookup = [commands = s->commands](std::string_view name) { return commands->find(name); };
    router.app = s->app;
    s->transport.router = std::make_shared<const ipc::Router>(std::move(router));
    s->transport.windows = s->windows;
    s->transport.main = s->main;

    install_services(*s);

    // Logout, shutdown, kill and Ctrl+C end the loop as a quit does, so the steps after it run.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, s->application);

    g_signal_connect(s->application, "startup", G_CALLBACK(on_startup), s);
    g_signal_connect(s->application, "activate", G_CALLBACK(on_activate), s);
    int status = g_application_run(G_APPLICATION(s->application), 0, nullptr);
    s->main->shut_down();
    return status;
}

App* current_app() { return g_app; }

}  // namespace corvanta::shell
