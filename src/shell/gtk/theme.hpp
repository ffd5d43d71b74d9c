// The light or dark look of the windows and webviews, from GTK's settings: the application's
// dark preference (which the desktop's colour scheme sets, see shell/services/portal_settings)
// or a theme whose own name says dark. WebKit's prefers-color-scheme follows the same settings.
// Main thread only.
#pragma once

namespace corvanta::gtk {

// Sets or clears gtk-application-prefer-dark-theme.
void set_prefer_dark(bool dark);

// True when GTK shows the dark variant: the preference is set, or the theme is a dark one
// ("Adwaita-dark", "Adwaita:dark").
bool theme_is_dark();

}  // namespace corvanta::gtk
