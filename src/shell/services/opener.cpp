/*
 * Opens URLs with the desktop's default handler and shows files in the file manager. A URL has to
 * pass the configured permission tables before launch_default gets it. A reveal request is reduced
 * to a checked list of paths, sent to the file manager over D-Bus, and falls back to opening a
 * folder when that call fails. Both commands can wait on other processes, so they run on the
 * blocking pool.
 */
#include "shell/services/opener.hpp"

#include <gio/gio.h>

#include <filesystem>

#include "config/permissions.hpp"
#include "shell/core/args.hpp"
#include "util/gobject.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "util/file_io.hpp"
#include "util/timeouts.hpp"

namespace corvanta::opener {

namespace {

namespace fs = std::filesystem;

Expected<void> launch_default(const std::string& uri) {
    GError* raw = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    gtk::GErrorPtr error(raw);
    if (!ok) return err("Failed to open " + uri + ": " + gtk::error_text(error.get()));
    return {};
}

std::string file_uri(const fs::path& path) {
    gtk::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : "file://" + path.string();
}

// org.freedesktop.FileManager1.ShowItems; false when no file manager answers.
bool show_items(const std::vector<fs::path>& items) {
    GError* raw = nullptr;
    gtk::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    gtk::GErrorPtr bus_error(raw);
    if (!bus) return false;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& item : items) g_variant_builder_add(&uris, "s", file_uri(item).c_str());
    // bus_error owns whatever was stored in raw, and GLib requires the error pointer to be null
    // before it is passed on again.
    raw = nullptr;
    gtk::GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(timeouts::get(timeouts::kFileManagerCall).count()), nullptr, &raw));
    gtk::GErrorPtr call_error(raw);
    // Any failure counts as no file manager, a timeout included, and sends the caller to its
    // fallback.
    return reply != nullptr;
}

// Merges "path" and "paths", with "path" first; the order matters because the fallback opens the
// folder of the first entry. An empty "paths" alone is reported as a missing path. One bad entry
// refuses the whole request.
Expected<std::vector<fs::path>> reveal_paths(Invocation& inv) {
    CV_TRY(one, opt_arg<std::string>(inv, "path"));
    CV_TRY(many, opt_arg<std::vector<std::string>>(inv, "paths"));
    std::vector<fs::path> out;
    if (one) out.emplace_back(*one);
    if (many)
        for (auto& p : *many) out.emplace_back(p);
    if (out.empty()) return err("invalid args `path` for command `" + inv.command + "`: command " + inv.command +
                                " missing required key path");
    for (const auto& p : out) {
        std::error_code ec;
        // Comes first because the system calls behind fs::exists stop at a NUL and would test a
        // different, shorter path.
        if (file_io::has_nul(p.native())) return err(std::string(file_io::kNulInPath));
        if (!p.is_absolute()) return err("the path must be absolute: " + p.string());
        // With `ec` a file system error does not throw; the path then counts as not existing.
        if (!fs::exists(p, ec)) return err("the path does not exist: " + p.string());
    }
    return out;
}

}  // namespace

void install(ipc::PlatformCommands& commands) {
        commands.register_body("opener", "open_url", Pool::Blocking, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(url, arg<std::string>(inv, "url"));
        CV_TRY(with, opt_arg<std::string>(inv, "with"));
        if (with) return err("opening with a named program is not supported");
        const auto& tables = inv.app->config().permissions;
        // Without permission tables every URL is refused. The test must stay ahead of
        // launch_default, which starts a handler for whatever it is given.
        if (!tables || !check_opener_url(*tables, inv.granted, url)) return err("Not allowed to open url " + url);
        CV_TRY_VOID(launch_default(url));
        return Json();
    });
    commands.register_body("opener", "reveal_item_in_dir", Pool::Blocking, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(paths, reveal_paths(inv));
        if (show_items(paths)) return Json();
        // No file manager service: open the folder that holds the first item.
        CV_TRY_VOID(launch_default(file_uri(paths.front().parent_path())));
        return Json();
    });
}

}  // namespace corvanta::opener
