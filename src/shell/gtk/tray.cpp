/*
 * Drives a status indicator through a table of function pointers that is filled on first use and
 * shared by all trays. create has to succeed first: until then indicator_ is null, set_icon
 * returns an error and the other setters do nothing. Icons travel as files: set_icon encodes the
 * pixels, writes them under an unused name, gives the indicator that path and then removes the
 * file shown before. The tray owns a reference to the indicator, the current menu and the current
 * icon file, and its destructor releases them.
 */
#include "shell/gtk/tray.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib-object.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "util/gobject.hpp"
#include "util/unique_fd.hpp"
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

// A name the library lacks leaves `out` null, which is what the later checks of these pointers
// test for.
template <class F>
void bind(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(library, name));
}

// Loaded once; it stays loaded: GTypes it registered cannot be unloaded.
const Library& library() {
    // The static initialiser runs once, so a failed load is remembered too: a later create returns
    // the same text without another attempt.
    static const Library lib = [] {
        Library l;
        l.handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) {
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
        // The title and label functions are left out of this test, so a library without them still
        // works; their callers check the pointers first.
        if (!l.make || !l.set_status || !l.set_icon || !l.set_menu) l.error = "the tray library lacks the indicator functions";
        return l;
    }();
    return lib;
}

}  // namespace

Tray::~Tray() {
    // The indicator goes first because it was given the menu and the icon path. The error_code
    // form of remove keeps a failed deletion from throwing out of the destructor.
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
    // The icon name starts empty; set_icon supplies a path later.
    indicator_ = lib.make(id.c_str(), "", kCategoryApplicationStatus);
    if (!indicator_) return err("the tray indicator could not be created");
    watch_object(indicator_);
    if (lib.set_title) lib.set_title(indicator_, description.c_str());
    lib.set_status(indicator_, kStatusActive);
    return {};
}

namespace {

// Creates a new file `dir/<stem>[-<n>].png` holding `bytes`, taking the next n while a name is taken.
Expected<std::filesystem::path> write_new_file(const std::filesystem::path& dir, const std::string& stem,
                                               unsigned& count, std::span<const char> bytes) {
    constexpr unsigned kAttempts = 64;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        // `count` is the tray's own counter and moves on even when a name is taken, so the next
        // call starts past it. With stem "tray", count 0 gives tray.png; if that exists, the
        // second attempt creates tray-1.png and leaves count at 2 for the next icon.
        auto path = dir / (count ? fmt::format("{}-{}.png", stem, count) : fmt::format("{}.png", stem));
        ++count;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno == EEXIST) continue;
        if (fd.get() < 0)
            return err("the tray icon could not be written to " + path.string() + ": " + std::strerror(errno));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A write may take only part of the bytes, hence the loop; zero counts as failure,
            // since retrying it could spin forever.
            if (n <= 0) {
                // The reason is copied before unlink removes the partial file, because unlink may
                // change errno.
                std::string why = n < 0 ? std::strerror(errno) : "nothing written";
                ::unlink(path.c_str());
                return err("the tray icon could not be written to " + path.string() + ": " + why);
            }
            done += static_cast<std::size_t>(n);
        }
        return path;
    }
    return err("the tray icon could not be written to " + dir.string() + ": every file name is taken");
}

}  // namespace

Expected<void> Tray::set_icon(GdkPixbuf* icon, const std::filesystem::path& dir, const std::string& stem) {
    const Library& lib = library();
    if (!indicator_) return err("the tray indicator could not be created");
    std::error_code ec;
    std::filesystem::path previous = icon_file_;
    icon_file_.clear();
    if (icon) {
        gchar* raw_buffer = nullptr;
        gsize size = 0;
        GError* raw_error = nullptr;
        bool encoded = gdk_pixbuf_save_to_buffer(icon, &raw_buffer, &size, "png", &raw_error, nullptr);
        std::unique_ptr<gchar, decltype(&g_free)> buffer(raw_buffer, &g_free);
        GErrorPtr error(raw_error);
        if (!encoded) return err("the tray icon could not be encoded: " + error_text(error.get()));
        if (!std::filesystem::exists(dir, ec)) {
            std::filesystem::create_directories(dir, ec);
            ::chmod(dir.c_str(), 0700);
        }
        CV_TRY(path, write_new_file(dir, stem, icon_count_, std::span<const char>(buffer.get(), size)));
        icon_file_ = std::move(path);
    }
    // For a null icon the path is empty here. The old file is deleted only after the indicator has
    // the new path.
    lib.set_icon(indicator_, icon_file_.c_str(), description_.c_str());
    if (!previous.empty() && previous != icon_file_) std::filesystem::remove(previous, ec);
    return {};
}

void Tray::set_menu(GtkWidget* menu) {
    if (!indicator_) return;
    GtkWidget* old = menu_;
    // The indicator wants a menu to show itself: an empty one of its own stands in for none.
    menu_ = menu ? menu : gtk_menu_new();
    library().set_menu(indicator_, GTK_MENU(menu_));
    // Destroyed only now that the indicator has been given the replacement.
    if (old) gtk_widget_destroy(old);
}

void Tray::set_title(const std::string& title) {
    const Library& lib = library();
    if (!indicator_) return;
    if (lib.set_title) lib.set_title(indicator_, title.c_str());
    if (lib.set_label) lib.set_label(indicator_, title.c_str(), title.c_str());
}

void Tray::set_visible(bool visible) {
    if (indicator_) library().set_status(indicator_, visible ? kStatusActive : kStatusPassive);
}

}  // namespace corvanta::gtk
