// Which capture back ends a session offers, decided from its environment and two probes.
// Pure functions; no locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace corvanta::capture {

enum class BackendKind { X11, Wlroots, GnomeShell, Portal };

std::string_view backend_name(BackendKind kind);

// The variables that describe the session.
struct SessionEnv {
    std::string forced;           // CORVANTA_CAPTURE_BACKEND: "", "auto", "x11", "wlroots", "gnome", "portal"
    std::string session_type;     // XDG_SESSION_TYPE
    std::string wayland_display;  // WAYLAND_DISPLAY
    std::string display;          // DISPLAY
    std::string desktop;          // XDG_CURRENT_DESKTOP, a colon-separated list

    static SessionEnv from_environment();
    bool is_wayland() const;
};

// What was found by asking the session (only asked for on Wayland).
struct Probes {
    bool screencopy = false;   // the compositor advertises the wlroots screen-copy manager
    bool gnome_shell = false;  // the GNOME Shell screenshot service has an owner on the session bus
};

// The back ends to try for a capture, in order: X11 sessions use X11; Wayland sessions use
// wlroots screen copy when offered, then GNOME Shell (owned, or a GNOME desktop), then the
// portal. A forced back end is the only one tried.
Expected<std::vector<BackendKind>> plan_capture(const SessionEnv& env, const Probes& probes);

// Where the screen list comes from: X11 for X11 (or a forced X11 back end), otherwise the
// Wayland outputs when a Wayland display is named, else the X server (XWayland) when one is.
enum class ListSource { X11, Wayland };
Expected<ListSource> plan_listing(const SessionEnv& env);

// True when the desktop list names GNOME (any case), as "ubuntu:GNOME" does.
bool desktop_is_gnome(std::string_view desktop);

}  // namespace corvanta::capture
