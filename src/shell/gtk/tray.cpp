#include "shell/gtk/tray.hpp"

#include <dlfcn.h>
#include <glib-object.h>

#include <system_error>

#include "shell/gtk/gobject.hpp"

namespace corvanta::gtk {

namespace {

constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
// AppIndicator's category "application status" and status "active".
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

using NewFn = void* (*)(const char* id, const char* icon_name, int category);
using SetStatusFn = void (*)(void* indicator, int status);
using SetIconFn = void (*)(void* indicator, const char* icon_name, const char* description);
using SetTitleFn = void (*)(void* indicator, const char* title);

template <class F>
F symbol(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

Tray::~Tray() {
    if (indicator_) g_object_unref(indicator_);
    // The library stays loaded: GTypes it registered cannot be unloaded.
}

Expected<void> Tray::create(const TrayConfig& config, GdkPixbuf* icon, const std::filesystem::path& icon_dir) {
    library_ = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        const char* why = dlerror();
        return err(std::string("the tray library is not available: ") + (why ? why : kLibrary));
    }
    auto make = symbol<NewFn>(library_, "app_indicator_new");
    auto set_status = symbol<SetStatusFn>(library_, "app_indicator_set_status");
    auto set_icon = symbol<SetIconFn>(library_, "app_indicator_set_icon_full");
    auto set_title = symbol<SetTitleFn>(library_, "app_indicator_set_title");
    if (!make || !set_status || !set_icon) return err("the tray library lacks the indicator functions");

    std::string icon_file;
    if (icon) {
        std::error_code ec;
        std::filesystem::create_directories(icon_dir, ec);
        auto path = icon_dir / ("tray-icon-" + config.id + ".png");
        GError* raw_error = nullptr;
        if (gdk_pixbuf_save(icon, path.c_str(), "png", &raw_error, nullptr)) icon_file = path.string();
        GErrorPtr error(raw_error);
    }
    indicator_ = make(config.id.c_str(), icon_file.c_str(), kCategoryApplicationStatus);
    if (!indicator_) return err("the tray indicator could not be created");
    if (!icon_file.empty()) {
        const char* description = config.tooltip ? config.tooltip->c_str() : config.id.c_str();
        set_icon(indicator_, icon_file.c_str(), description);
    }
    if (set_title) {
        const std::string& title = config.title ? *config.title : (config.tooltip ? *config.tooltip : config.id);
        set_title(indicator_, title.c_str());
    }
    set_status(indicator_, kStatusActive);
    return {};
}

}  // namespace corvanta::gtk
