/*
 * Shows a tray icon through an indicator library that is looked up at run time, so every call goes
 * through a table of function pointers filled on first use. create must succeed first: until then
 * set_icon returns an error and the other setters do nothing. The object holds the indicator, the
 * menu it shows and the PNG file of its current icon, and replaces the last two by handing over
 * the new one before disposing of the old.
 */
#include "shell/gtk/tray.hpp"

#include <dlfcn.h>
#include <glib-object.h>
#include <sys/stat.h>

#include <system_error>

#include "util/gobject.hpp"
#include "shell/gtk/object_watch.hpp"

namespace corvanta::gtk {

namespace {

constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
// AppIndicator's category "application status" and the statuses "passive" and "active".
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

struct Library {
    void* handle = nullptr;
    void* (*make)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_icon)(void* indicator, const char* icon_name, const char* description) = nullptr;
    void (*set_title)(void* indicator, const char* title) = nullptr;
    void (*set_label)(void* indicator, const char* label, const char* guide) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    std::string error;
};

template <class F>
void bind(void* library, const char* name, F& out) {
    // A missing symbol leaves `out` null, which is how library() tells required functions from
    // optional ones.
    out = reinterpret_cast<F>(dlsym(library, name));
}

// Loaded once; it stays loaded: GTypes it registered cannot be unloaded.
const Library& library() {
    static const Library lib = [] {
        Library l;
        l.handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) {
            // The failure is kept in the static, so later calls return the same error without
            // trying to load again.
            const char* why = dlerror();
            l.error = std::string("the tray library is not available: ") + (why ? why : kLibrary);
            return l;
        }
        bind(l.handle, "app_indicator_new", l.make);
        bind(l.handle, "app_indicator_set_status", l.set_status);
        bind(l.handle, "app_indicator_set_icon_full", l.set_icon);
        bind(l.handle, "app_indicator_set_title", l.set_title);
        bind(l.handle, "app_indicator_set_label", l.set_label);
        bind(l.handle, "app_indicator_set_menu", l.set_menu);
        // Title and label are left out of this check; their callers test the pointer before each
        // use.
        if (!l.make || !l.set_status || !l.set_icon || !l.set_menu) l.error = "the tray library lacks the indicator functions";
        return l;
    }();
    return lib;
}

}  // namespace

Tray::~Tray() {
    // The indicator is released first, since it was given both the menu and the icon file that go
    // next.
    if (indicator_) g_object_unref(indicator_);
    if (menu_) gtk_widget_destroy(menu_);
    std::error_code ec;
    if (!icon_file_.empty()) std::filesystem::remove(icon_file_, ec);
}

Expected<void> Tray::create(const std::string& id, const std::string& description) {
    const Library& lib = library();
    if (!lib.error.empty()) return err(lib.error);
    id_ = id;
    description_ = description;
    // Starts without an icon name; set_icon supplies the file later.
    indicator_ = lib.make(id.c_str(), "", kCategoryApplicationStatus);
    if (!indicator_) return err("the tray indicator could not be created");
    watch_object(indicator_);
    if (lib.set_title) lib.set_title(indicator_, description.c_str());
    lib.set_status(indicator_, kStatusActive);
    return {};
}

Expected<void> Tray::set_icon(GdkPixbuf* icon, const std::filesystem::path& dir) {
    const Library& lib = library();
    if (!indicator_) return err("the tray indicator could not be created");
    std::error_code ec;
    std::filesystem::path previous = icon_file_;
    icon_file_.clear();
    if (icon) {
        if (!std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            ::chmod(dir.c_str(), 0700);
        }
        // For the id "main" the names run tray-icon-main.png, tray-icon-main-1.png,
        // tray-icon-main-2.png. The count also rises when the save below fails, so a name is not
        // used twice by one tray.
        std::string name = "tray-icon-" + id_ + (icon_count_ ? "-" + std::to_string(icon_count_) : "") + ".png";
        ++icon_count_;
        auto path = dir / name;
        GError* raw_error = nullptr;
        bool saved = gdk_pixbuf_save(icon, path.c_str(), "png", &raw_error, nullptr);
        GErrorPtr error(raw_error);
        if (!saved) return err("the tray icon could not be written to " + path.string() + ": " + error_text(error.get()));
        icon_file_ = path;
    }
    lib.set_icon(indicator_, icon_file_.c_str(), description_.c_str());
    // The old file goes only after the indicator has been pointed at the new one. With no new
    // icon, icon_file_ is empty and the old file is still removed.
    if (!previous.empty() && previous != icon_file_) std::filesystem::remove(previous, ec);
    return {};
}

void Tray::set_menu(GtkWidget* menu) {
    if (!indicator_) return;
    GtkWidget* old = menu_;
    // The indicator wants a menu to show itself: an empty one of its own stands in for none.
    menu_ = menu ? menu : gtk_menu_new();
    library().set_menu(indicator_, GTK_MENU(menu_));
    // Destroyed only now that the indicator holds the new menu.
    if (old) gtk_widget_destroy(old);
}

void Tray::set_title(const std::string& title) {
    const Library& lib = library();
    if (!indicator_) return;
    if (lib.set_title) lib.set_title(indicator_, title.c_str());
    // The second text is the guide by which the indicator sizes the label; passing the title
    // itself makes the room fit the text.
    if (lib.set_label) lib.set_label(indicator_, title.c_str(), title.c_str());
}

void Tray::set_visible(bool visible) {
    // Hiding only changes the status: the indicator, its icon and its menu stay in place for the
    // next show.
    if (indicator_) library().set_status(indicator_, visible ? kStatusActive : kStatusPassive);
}

}  // namespace corvanta::gtk
