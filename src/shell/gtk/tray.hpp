// A tray icon: an Ayatana AppIndicator (a StatusNotifierItem with its menu exported over D-Bus)
// loaded with dlopen at run time, so the host starts on systems without it. The indicator is
// handed its icon as a PNG file, a new file name for each icon (the indicator's hosts cache
// icons by name). Each file is new: created with O_EXCL and O_NOFOLLOW, so neither a planted file
// nor a link is ever written through. Main thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "util/expected.hpp"

namespace corvanta::gtk {

class Tray {
public:
    Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray();

    // Creates the indicator; fails when the library or the indicator is unavailable.
    Expected<void> create(const std::string& id, const std::string& description);

    // Writes `icon` as a new PNG file `<stem>[-<n>].png` in `dir` (made 0700 when missing) and
    // shows it; null: no icon. `stem` is the host's own name for the icon, never a page's text.
    Expected<void> set_icon(GdkPixbuf* icon, const std::filesystem::path& dir, const std::string& stem);
    // Shows `menu` (a GtkMenu; the tray destroys the one it replaces and its own at the end).
    void set_menu(GtkWidget* menu);
    void set_title(const std::string& title);
    void set_visible(bool visible);

private:
    void* indicator_ = nullptr;
    std::string id_;
    std::string description_;
    std::filesystem::path icon_file_;
    unsigned icon_count_ = 0;
    GtkWidget* menu_ = nullptr;
};

}  // namespace corvanta::gtk
