/*
 * Reads and writes the dark preference on the process-wide GtkSettings object and keeps no state
 * of its own; without a default screen there is no such object, so the setter does nothing and the
 * query answers false.
 */
#include "shell/gtk/theme.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "util/gobject.hpp"

namespace corvanta::gtk {

void set_prefer_dark(bool dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

bool theme_is_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* raw_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &raw_name, nullptr);
    glib::GCharPtr owned(raw_name);
    if (prefer_dark) return true;
    // GTK_THEME ("name" or "name:variant") overrides the setting's theme.
    const char* forced = std::getenv("GTK_THEME");
    // A non-empty GTK_THEME wins over the settings' name, and a null name becomes empty text.
    // Lowercasing lets "Yaru-Dark" match "-dark", while "Darkly" fails both suffix tests.
    std::string name = forced && *forced ? forced : raw_name ? raw_name : "";
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto ends_with = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return ends_with("-dark") || ends_with(":dark");
}

}  // namespace corvanta::gtk
