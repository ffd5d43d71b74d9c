/*
 * Serves the tray commands of the interface and creates the icon set in the configuration. A
 * TrayIcon is held by the resource table and reached by its rid, while by_id() keeps a plain
 * pointer for lookup by name, which the destructor takes out again. Commands look up the icon,
 * change its stored fields and then call show_icon() or show_menu() to pass them to the indicator;
 * without that call a new image, folder or menu is only remembered. The commands run on the main
 * thread, which is why the id map has no lock.
 */
#include "shell/services/tray.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "shell/core/args.hpp"
#include "shell/gtk/menu_widgets.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "shell/services/image.hpp"
#include "shell/services/menu.hpp"
#include "shell/services/resources.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"

namespace corvanta::tray {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kService = "tray";
// In bytes, not characters, as it is compared with std::string::size().
constexpr std::size_t kMaxText = 4096;

struct TrayIcon;

// The ids in use (main thread only).
std::map<std::string, TrayIcon*, std::less<>>& by_id() {
    // Allocated once and not freed, so a TrayIcon destroyed late during exit can still take itself
    // out of the map.
    static auto* ids = new std::map<std::string, TrayIcon*, std::less<>>();
    return *ids;
}

struct TrayIcon {
    std::string id;
    uint64_t rid = 0;
    gtk::Tray tray;
    std::shared_ptr<menu::Node> menu;
    std::shared_ptr<image::Image> icon;
    fs::path temp_dir;
    // Stored, with no effect on this desktop.
    std::optional<std::string> tooltip;
    bool menu_on_left_click = true;
    bool icon_as_template = false;

    TrayIcon() = default;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    ~TrayIcon() {
        auto& ids = by_id();
        // The pointer is compared as well as the id: make() sets `id` only after create() has
        // succeeded, and an icon dropped before it was entered must not remove another icon's
        // entry.
        auto it = ids.find(id);
        if (it != ids.end() && it->second == this) ids.erase(it);
    }

    // Passes the image together with the current folder; with no icon set it passes null.
    Expected<void> show_icon() { return tray.set_icon(icon ? icon->pixbuf.get() : nullptr, temp_dir); }
    void show_menu() {
        auto* m = menu::menus();
        // Builds the widget anew from the node on each call. Null goes to the indicator when no
        // menu is set or the menu service is absent.
        tray.set_menu(menu && m ? m->make_menu(menu) : nullptr);
    }
};

// With XDG_RUNTIME_DIR=/run/user/1000 and the identifier "app" this gives /run/user/1000/app/tray;
// without the variable, "app-tray" in the temporary folder.
fs::path default_temp_dir(const App& app) {
    if (auto run = env_absolute_path("XDG_RUNTIME_DIR")) return *run / app.config().identifier / "tray";
    return paths::temp_dir() / (app.config().identifier + "-tray");
}

Expected<std::shared_ptr<TrayIcon>> find(Invocation& inv) {
    CV_TRY(rid, arg<uint64_t>(inv, "rid"));
    auto t = resources::table(*inv.app);
    // Two separate errors: an unknown rid is "not found", while a rid that exists but belongs to
    // another kind of resource is "not a tray icon".
    if (!t || !t->contains(rid)) return err(resources::not_found(rid));
    auto icon = t->get<TrayIcon>(rid, resources::Kind::Tray);
    if (!icon) return err(fmt::format("{}: resource {} is not a tray icon", inv.command, rid));
    return icon;
}

Expected<std::shared_ptr<image::Image>> image_arg(Invocation& inv, std::string_view key) {
    CV_TRY(rid, opt_arg<uint64_t>(inv, key));
    // A missing argument is no error but a null image, which is how set_icon clears the icon.
    if (!rid) return std::shared_ptr<image::Image>();
    return image::find(*inv.app, *rid, inv.command);
}

Expected<std::shared_ptr<menu::Node>> menu_arg(Invocation& inv, std::string_view key) {
    CV_TRY(rid, opt_arg<uint64_t>(inv, key));
    if (!rid) return std::shared_ptr<menu::Node>();
    CV_TRY(node, menu::find_menu(*inv.app, *rid, inv.command));
    // Null again means "no menu"; a plain item is refused because only a Menu or Submenu can hold
    // entries.
    if (!node->is_container()) return err(fmt::format("{}: menu item {} is not a Menu or Submenu", inv.command, *rid));
    return node;
}

Expected<std::string> bounded_text(Invocation& inv, std::string_view key) {
    CV_TRY(text, arg<std::string>(inv, key));
    if (text.size() > kMaxText) return err(fmt::format("{}: `{}` is longer than {} bytes", inv.command, key, kMaxText));
    return text;
}

Expected<fs::path> dir_arg(Invocation& inv, std::string_view key) {
    CV_TRY(path, bounded_text(inv, key));
    // The empty test comes first, so path[0] is read only when there is one. A NUL is refused
    // because C file calls would cut the path there.
    if (path.empty() || path.find('\0') != std::string::npos || path[0] != '/')
        return err(fmt::format("{}: `{}` must be an absolute path", inv.command, key));
    return fs::path(path);
}

// Makes a tray icon and enters it in the table.
Expected<std::shared_ptr<TrayIcon>> make(App& app, std::string id, const std::string& owner, bool pinned,
                                         const std::string& description) {
    if (by_id().count(id)) return err(fmt::format("tray|new: a tray icon with the id `{}` already exists", id));
    auto icon = std::make_shared<TrayIcon>();
    // create() comes before the table and the map, so a failure leaves no entry in either.
    CV_TRY_VOID(icon->tray.create(id, description));
    icon->id = id;
    icon->temp_dir = default_temp_dir(app);
    icon->rid = resources::table(app)->add(resources::Kind::Tray, owner, icon, pinned);
    // Not an owning pointer: the table entry keeps the icon alive, and ~TrayIcon removes this one.
    by_id()[id] = icon.get();
    return icon;
}

Expected<Json> make_new(Invocation& inv) {
    CV_TRY(id, opt_arg<std::string>(inv, "id"));
    CV_TRY(icon, image_arg(inv, "icon"));
    CV_TRY(menu, menu_arg(inv, "menu"));
    CV_TRY(tooltip, opt_arg<std::string>(inv, "tooltip"));
    CV_TRY(title, opt_arg<std::string>(inv, "title"));
    CV_TRY(left, opt_arg<bool>(inv, "menuOnLeftClick"));
    CV_TRY(as_template, opt_arg<bool>(inv, "iconAsTemplate"));
    CV_TRY(temp, opt_arg<std::string>(inv, "tempDirPath"));
    // These checks and the argument parsing above come before make(), so a bad argument fails with
    // no icon created.
    if (id && (id->empty() || id->size() > 256)) return err("tray|new: `id` must be 1 to 256 bytes");
    if (temp && (temp->empty() || (*temp)[0] != '/' || temp->find('\0') != std::string::npos))
        return err("tray|new: `tempDirPath` must be an absolute path");
    static uint64_t made = 0;
    // Without an id the counter supplies one: "tray-1" for the first, then "tray-2". Calls that
    // bring their own id do not advance it.
    std::string chosen = id ? *id : fmt::format("tray-{}", ++made);
    CV_TRY(tray, make(*inv.app, chosen, inv.window_label, false, title.value_or(chosen)));
    tray->tooltip = tooltip;
    tray->menu_on_left_click = left.value_or(true);
    tray->icon_as_template = as_template.value_or(false);
    // Must precede show_icon(), which hands temp_dir on with the image.
    if (temp) tray->temp_dir = *temp;
    if (icon) {
        tray->icon = icon;
        CV_TRY_VOID(tray->show_icon());
    }
    tray->menu = menu;
    tray->show_menu();
    if (title) tray->tray.set_title(*title);
    Json out = Json::object();
    out["rid"] = tray->rid;
    out["id"] = tray->id;
    return out;
}

void install_commands(ipc::PlatformCommands& commands) {
    auto reg = [&commands](std::string_view name, ipc::ServiceBody body) {
        // Pool::Main keeps every body on the main thread, as by_id() requires.
        commands.register_body(kService, name, Pool::Main, std::move(body));
    };
    reg("new", make_new);
    reg("get_by_id", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(id, arg<std::string>(inv, "id"));
        auto it = by_id().find(id);
        // An unknown id gives null rather than an error.
        return it == by_id().end() ? Json() : Json(it->second->rid);
    });
    reg("remove_by_id", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(id, arg<std::string>(inv, "id"));
        auto it = by_id().find(id);
        if (it == by_id().end()) return Json();
        // The rid is read before the removal. Holding the entry in a local puts off its
        // destructor, which erases the element `it` points to, until the return.
        auto entry = resources::table(*inv.app)->remove(it->second->rid);
        return Json();  // the entry, and with it the indicator, goes here on the main thread
    });
    reg("set_icon", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(tray, find(inv));
        CV_TRY(icon, image_arg(inv, "icon"));
        tray->icon = icon;
        CV_TRY_VOID(tray->show_icon());
        return Json();
    });
    reg("set_icon_with_as_template", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(tray, find(inv));
        CV_TRY(icon, image_arg(inv, "icon"));
        CV_TRY(as_template, opt_arg<bool>(inv, "asTemplate"));
        tray->icon = icon;
        tray->icon_as_template = as_template.value_or(false);
        CV_TRY_VOID(tray->show_icon());
        return Json();
    });
    reg("set_menu", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(tray, find(inv));
        CV_TRY(menu, menu_arg(inv, "menu"));
        tray->menu = menu;
        tray->show_menu();
        return Json();
    });
    reg("set_title", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(tray, find(inv));
        CV_TRY(title, opt_arg<std::string>(inv, "title"));
        if (title && title->size() > kMaxText) return err("tray|set_title: `title` is too long");
        // A missing title clears the shown one by setting an empty text.
        tray->tray.set_title(title.value_or(""));
        return Json();
    });
    reg("set_visible", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(tray, find(inv));
        CV_TRY(visible, arg<bool>(inv, "visible"));
        tray->tray.set_visible(visible);
        return Json();
    });
    reg("set_temp_dir_path", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(tray, find(inv));
        CV_TRY(path, dir_arg(inv, "path"));
        tray->temp_dir = path;
        // The folder reaches the indicator only together with an image, so a set icon is passed
        // again; without one, the next set_icon uses the new folder.
        if (tray->icon) CV_TRY_VOID(tray->show_icon());
        return Json();
    });
    reg("set_tooltip", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(tray, find(inv));
        CV_TRY(tooltip, opt_arg<std::string>(inv, "tooltip"));
        tray->tooltip = tooltip;
        return Json();
    });
    reg("set_show_menu_on_left_click", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(tray, find(inv));
        CV_TRY(on, arg<bool>(inv, "onLeft"));
        tray->menu_on_left_click = on;
        return Json();
    });
    reg("set_icon_as_template", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(tray, find(inv));
        CV_TRY(on, arg<bool>(inv, "asTemplate"));
        tray->icon_as_template = on;
        return Json();
    });
}

}  // namespace

void install(ipc::PlatformCommands& commands) {
    if (auto* m = menu::menus()) {
        // A dropped menu leaves every tray icon that shows it.
        m->add_detach_hook([](const menu::Node* node) {
            // One menu may be shown by several icons, so the loop does not stop at the first
            // match. The reset comes before show_menu(), which then passes null and clears the
            // menu.
            for (auto& [id, tray] : by_id()) {
                if (tray->menu.get() != node) continue;
                tray->menu.reset();
                tray->show_menu();
            }
        });
    }
    install_commands(commands);
}

Expected<void> create_configured(App& app, const TrayConfig& config, GdkPixbuf* icon) {
    // Falls back from title to tooltip to id, so the indicator gets a description even when only
    // the id is configured.
    const std::string& description = config.title ? *config.title : (config.tooltip ? *config.tooltip : config.id);
    // The empty owner and pinned = true set this icon apart from those made by make_new(), which
    // belong to the calling window's label and are not pinned.
    CV_TRY(tray, make(app, config.id, "", true, description));
    tray->tooltip = config.tooltip;
    tray->menu_on_left_click = config.menu_on_left_click;
    tray->icon_as_template = config.icon_as_template;
    // The configured icon's file lives in the application's cache folder.
    if (auto cache = paths::app_cache_dir(app.config().identifier)) tray->temp_dir = *cache / "tray";
    tray->show_menu();
    if (icon) {
        auto image = std::make_shared<image::Image>();
        // Wrapped in an Image so that the configured icon takes the same path as one sent by the
        // interface; temp_dir is already final here.
        image->pixbuf = gtk::ref_object(icon);
        tray->icon = std::move(image);
        CV_TRY_VOID(tray->show_icon());
    }
    return {};
}

}  // namespace corvanta::tray
