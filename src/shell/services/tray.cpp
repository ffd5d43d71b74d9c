#include "shell/services/tray.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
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

    // The icon files are named after the rid, never after the page's id; the configured icon's
    // after its configured id.
    std::string file_stem;
    Expected<void> show_icon() { return tray.set_icon(icon ? icon->pixbuf.get() : nullptr, temp_dir, file_stem); }
    void show_menu() {
        auto* m = menu::menus();
        tray.set_menu(menu && m ? m->make_menu(menu) : nullptr);
    }
};

// A folder that this user made: a real folder (no link), owned by this user, that no one else
// may enter.
bool is_own_private_folder(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The folder for the icon files: `<runtime folder>/<identifier>/tray`, else
// `$TMPDIR/<identifier>-tray`, made with mode 0700. In a shared folder such as /tmp anyone may
// have made that name first: a folder that is not this user's own private one is never used, and
// a fresh one from mkdtemp takes its place.
fs::path default_temp_dir(const App& app) {
    static fs::path fresh;  // main thread only
    fs::path wanted;
    std::error_code ec;
    if (auto run = env_absolute_path("XDG_RUNTIME_DIR")) {
        wanted = *run / app.config().identifier / "tray";
        fs::create_directories(wanted.parent_path(), ec);
    } else {
        wanted = paths::temp_dir() / (app.config().identifier + "-tray");
    }
    ::mkdir(wanted.c_str(), 0700);
    if (is_own_private_folder(wanted)) return wanted;
    if (!fresh.empty() && is_own_private_folder(fresh)) return fresh;
    std::string pattern = wanted.string() + "-XXXXXX";
    if (::mkdtemp(pattern.data())) fresh = pattern;
    else fresh = wanted;  // the write then fails with the system's text
    return fresh;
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
    if (!node->is_container()) return err(fmt::format("{}: menu item {} is not a Menu or Submenu", inv.command, *rid));
    CV_TRY_VOID(menu::check_shown(*node, inv.command));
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

// Makes a tray icon: its indicator, its rid in the table, then `setup` (its icon file, menu and
// title). Only a tray icon that is whole is entered under its id; one whose setup fails leaves
// nothing behind.
Expected<std::shared_ptr<TrayIcon>> make(App& app, std::string id, const std::string& owner, bool pinned,
                                         const std::string& description,
                                         const std::function<Expected<void>(TrayIcon&)>& setup) {
    if (by_id().count(id)) return err(fmt::format("tray|new: a tray icon with the id `{}` already exists", id));
    auto icon = std::make_shared<TrayIcon>();
    CV_TRY_VOID(icon->tray.create(id, description));
    icon->temp_dir = default_temp_dir(app);
    auto table = resources::table(app);
    icon->rid = table->add(resources::Kind::Tray, owner, icon, pinned);
    icon->file_stem = fmt::format("tray-icon-{}", pinned ? id : std::to_string(icon->rid));
    if (auto done = setup(*icon); !done) {
        (void)table->remove(icon->rid);  // released here, on the main thread
        return std::move(done).take_error();
    }
    icon->id = id;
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
    if (id && (id->empty() || id->size() > 256)) return err("tray|new: `id` must be 1 to 256 bytes");
    if (temp && (temp->empty() || (*temp)[0] != '/' || temp->find('\0') != std::string::npos))
        return err("tray|new: `tempDirPath` must be an absolute path");
    static uint64_t made = 0;
    std::string chosen = id ? *id : fmt::format("tray-{}", ++made);
    CV_TRY(tray, make(*inv.app, chosen, inv.window_label, false, title.value_or(chosen), [&](TrayIcon& t) -> Expected<void> {
        t.tooltip = tooltip;
        t.menu_on_left_click = left.value_or(true);
        t.icon_as_template = as_template.value_or(false);
        if (temp) t.temp_dir = *temp;
        if (icon) {
            t.icon = icon;
            CV_TRY_VOID(t.show_icon());
        }
        t.menu = menu;
        t.show_menu();
        if (title) t.tray.set_title(*title);
        return {};
    }));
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
    const std::string& description = config.title ? *config.title : (config.tooltip ? *config.tooltip : config.id);
    CV_TRY(tray, make(app, config.id, "", true, description, [&](TrayIcon& t) -> Expected<void> {
        t.tooltip = config.tooltip;
        t.menu_on_left_click = config.menu_on_left_click;
        t.icon_as_template = config.icon_as_template;
        // The configured icon's file lives in the application's cache folder.
        if (auto cache = paths::app_cache_dir(app.config().identifier)) t.temp_dir = *cache / "tray";
        t.show_menu();
        if (icon) {
            auto image = std::make_shared<image::Image>();
            image->pixbuf = gtk::ref_object(icon);
            t.icon = std::move(image);
            CV_TRY_VOID(t.show_icon());
        }
        return {};
    }));
    (void)tray;
    return {};
}

}  // namespace corvanta::tray
