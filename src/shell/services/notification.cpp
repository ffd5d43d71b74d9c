#include "shell/services/notification.hpp"

#include <gio/gio.h>

#include "shell/args.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/ipc/platform_commands.hpp"

namespace corvanta::notification {

namespace {

constexpr std::string_view kService = "notification";

std::string text_member(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Expected<Json> send(Invocation& inv) {
    if (inv.payload.is_bytes()) return err("command " + inv.command + " expected a JSON object of options");
    Json options = inv.payload.json();
    if (const Json* nested = find_member(options, "options"); nested && nested->is_object()) options = *nested;
    if (!options.is_object()) options = Json::object();
    std::string title = text_member(options, "title");
    std::string body = text_member(options, "body");
    std::string icon = text_member(options, "icon");
    if (title.empty()) return err("a notification needs a title");

    GError* raw = nullptr;
    gtk::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    gtk::GErrorPtr bus_error(raw);
    if (!bus) return err("Failed to show the notification: " + gtk::error_text(bus_error.get()));
    const std::string& app_name = inv.app->config().product_name;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    raw = nullptr;
    gtk::GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(), title.c_str(), body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw));
    gtk::GErrorPtr call_error(raw);
    if (!reply) return err("Failed to show the notification: " + gtk::error_text(call_error.get()));
    return Json();
}

}  // namespace

void install(App& app) {
    (void)app;
    using ipc::RunOn;
    ipc::register_body(kService, "notify", RunOn::Blocking, send);
    ipc::register_body(kService, "show", RunOn::Blocking, send);
    ipc::register_body(kService, "is_permission_granted", RunOn::Caller, [](Invocation&) -> Expected<Json> {
        return Json(true);
    });
    for (std::string_view name : {"request_permission", "permission_state", "check_permissions"}) {
        ipc::register_body(kService, name, RunOn::Caller, [](Invocation&) -> Expected<Json> {
            return Json("granted");
        });
    }
    for (std::string_view name : {"get_pending", "get_active", "list_channels"}) {
        ipc::register_body(kService, name, RunOn::Caller, [](Invocation&) -> Expected<Json> {
            return Json::array();
        });
    }
    for (std::string_view name : {"batch", "cancel", "create_channel", "delete_channel", "register_action_types",
                                  "register_listener", "remove_active"}) {
        ipc::register_unsupported(kService, name);
    }
}

}  // namespace corvanta::notification
