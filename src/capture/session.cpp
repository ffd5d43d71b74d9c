/*
 * Turns the session's environment variables and two probe results into decisions: the ordered back
 * ends to try for a capture and the source of the screen list. from_environment takes a snapshot,
 * and both planners work from that snapshot. Each planner parses the forced name first, so a
 * misspelt name fails before the session type is looked at.
 */
#include "capture/session.hpp"

#include <cstdlib>

#include "util/ascii.hpp"
#include "util/env.hpp"

namespace corvanta::capture {

namespace {

std::string env_text(const char* name) { return env_value(name).value_or(std::string()); }

// An empty optional means automatic choice, while an error means an unknown name. The match is
// exact, so "X11" in capitals is an error.
Expected<std::optional<BackendKind>> forced_backend(std::string_view name) {
    if (name.empty() || name == "auto") return std::optional<BackendKind>{};
    if (name == "x11") return std::optional<BackendKind>(BackendKind::X11);
    if (name == "wlroots") return std::optional<BackendKind>(BackendKind::Wlroots);
    if (name == "gnome") return std::optional<BackendKind>(BackendKind::GnomeShell);
    if (name == "portal") return std::optional<BackendKind>(BackendKind::Portal);
    return err("unknown capture back end \"" + std::string(name) + "\" (expected auto, x11, wlroots, gnome or portal)");
}

}  // namespace

std::string_view backend_name(BackendKind kind) {
    switch (kind) {
        case BackendKind::X11: return "x11";
        case BackendKind::Wlroots: return "wlroots";
        case BackendKind::GnomeShell: return "gnome";
        case BackendKind::Portal: return "portal";
    }
    return "unknown";
}

SessionEnv SessionEnv::from_environment() {
    SessionEnv env;
    env.forced = env_text("CORVANTA_CAPTURE_BACKEND");
    env.session_type = env_text("XDG_SESSION_TYPE");
    env.wayland_display = env_text("WAYLAND_DISPLAY");
    env.display = env_text("DISPLAY");
    env.desktop = env_text("XDG_CURRENT_DESKTOP");
    return env;
}

// The session type outranks the display name: "x11" with WAYLAND_DISPLAY set is still X11. Other
// values, such as "tty" or empty, leave the decision to WAYLAND_DISPLAY.
bool SessionEnv::is_wayland() const {
    if (session_type == "wayland") return true;
    if (session_type == "x11") return false;
    return !wayland_display.empty();
}

bool desktop_is_gnome(std::string_view desktop) {
    while (true) {
        auto colon = desktop.find(':');
        // Whole entries are compared: "ubuntu:GNOME" fails on "ubuntu", then matches "GNOME". In
        // the last entry colon is npos, so substr takes the rest.
        if (ascii_iequals(desktop.substr(0, colon), "GNOME")) return true;
        if (colon == std::string_view::npos) return false;
        desktop.remove_prefix(colon + 1);
    }
}

Expected<std::vector<BackendKind>> plan_capture(const SessionEnv& env, const Probes& probes) {
    CV_TRY(forced, forced_backend(env.forced));
    if (forced) return std::vector<BackendKind>{*forced};
    if (env.is_wayland()) {
        std::vector<BackendKind> chain;
        if (probes.screencopy) chain.push_back(BackendKind::Wlroots);
        if (probes.gnome_shell || desktop_is_gnome(env.desktop)) chain.push_back(BackendKind::GnomeShell);
        // Added unconditionally, so a Wayland plan is never empty.
        chain.push_back(BackendKind::Portal);
        return chain;
    }
    if (!env.display.empty()) return std::vector<BackendKind>{BackendKind::X11};
    return err("no supported display server");
}

Expected<ListSource> plan_listing(const SessionEnv& env) {
    CV_TRY(forced, forced_backend(env.forced));
    // Forcing "portal" in an X11 session makes this false, so a named Wayland display is preferred
    // there too.
    bool x11_first = forced ? *forced == BackendKind::X11 : !env.is_wayland();
    if (x11_first) {
        if (!env.display.empty()) return ListSource::X11;
        return err("no supported display server");
    }
    if (!env.wayland_display.empty()) return ListSource::Wayland;
    // A Wayland session without a Wayland display name (or a forced Wayland back end there):
    // the screens as the X server of the session (XWayland) reports them.
    if (!env.display.empty() && (!forced || *forced != BackendKind::Wlroots)) return ListSource::X11;
    return err("no supported display server");
}

}  // namespace corvanta::capture
