// The tray icon: an Ayatana AppIndicator loaded with dlopen at run time, so the host starts on
// systems without it. The indicator is handed its icon as a PNG file. Main thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <string>

#include "shell/config.hpp"
#include "util/expected.hpp"

namespace corvanta::gtk {

class Tray {
public:
    Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray();

    // Creates the indicator from the tray entry; `icon` may be null (no icon is set then).
    // `icon_dir` receives the PNG file. Fails when the library or the indicator is unavailable.
    Expected<void> create(const TrayConfig& config, GdkPixbuf* icon, const std::filesystem::path& icon_dir);

private:
    void* library_ = nullptr;
    void* indicator_ = nullptr;
};

}  // namespace corvanta::gtk
