/*
 * Reads the session's environment, has a plan made from it and carries the plan out. Listing uses
 * one source, while capturing walks a chain of back ends in order and returns the first image that
 * has pixels. Results that cover the whole desktop go through crop, which needs the complete
 * screen list to find one screen in them. The index is checked on entry to capture_screen because
 * the X11 branch subscripts the list directly.
 */
#include "capture/capture.hpp"

#include <string>

#include "capture/gnome_shell.hpp"
#include "capture/pixels.hpp"
#include "capture/portal.hpp"
#include "capture/session.hpp"
#include "capture/wayland.hpp"
#include "capture/x11.hpp"

namespace corvanta::capture {

namespace {

Expected<Image> crop(Expected<Image> desktop, std::span<const Screen> screens, std::size_t index) {
    if (!desktop) return desktop;
    return crop_to_screen(*desktop, screens, index);
}

Expected<Image> capture_with(BackendKind kind, const SessionEnv& env, std::span<const Screen> screens,
                             std::size_t index) {
    switch (kind) {
        case BackendKind::X11: return x11::capture(screens[index], env.display);
        case BackendKind::Wlroots: return wayland::capture(screens, index);
        case BackendKind::GnomeShell: return crop(gnome_shell::capture_desktop(), screens, index);
        case BackendKind::Portal: return crop(portal::capture_desktop(), screens, index);
    }
    return err("unknown capture back end");
}

}  // namespace

Expected<std::vector<Screen>> list_screens() {
    auto env = SessionEnv::from_environment();
    CV_TRY(source, plan_listing(env));
    if (source == ListSource::X11) return x11::list_screens(env.display, x11::toolkit_scale());
    CV_TRY(outputs, wayland::list_outputs());
    return std::move(outputs.screens);
}

Expected<Image> capture_screen(std::span<const Screen> screens, std::size_t index) {
    if (index >= screens.size()) return err("no such screen");
    auto env = SessionEnv::from_environment();
    Probes probes;
    // Probing costs a display or bus connection, so it is done only when no back end is forced and
    // the session is Wayland. A failed output listing leaves screencopy at its default, and
    // planning still goes ahead.
    if ((env.forced.empty() || env.forced == "auto") && env.is_wayland()) {
        if (!env.wayland_display.empty()) {
            if (auto outputs = wayland::list_outputs()) probes.screencopy = outputs->screencopy;
        }
        probes.gnome_shell = gnome_shell::available();
    }
    CV_TRY(chain, plan_capture(env, probes));
    std::string failures;
    for (BackendKind kind : chain) {
        auto image = capture_with(kind, env, screens, index);
        // An image without pixels counts as a failure, so the next back end in the chain gets its
        // turn.
        if (image && (image->width == 0 || image->height == 0)) image = err("the captured image is empty");
        if (image) return image;
        // With a single candidate its own error is returned as it is; the joined "name: error;
        // name: error" text is for longer chains.
        if (chain.size() == 1) return image;
        if (!failures.empty()) failures += "; ";
        failures += std::string(backend_name(kind)) + ": " + image.error();
    }
    return err(failures);
}

}  // namespace corvanta::capture
