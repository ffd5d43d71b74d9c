// The screen-capture layer: the list of screens and the capture of one screen as RGBA pixels.
//
// The back end follows the session: X11 sessions use the X server (RandR monitors, image
// requests); Wayland sessions use the wlroots screen-copy protocol when the compositor offers
// it, then the GNOME Shell screenshot service, then the desktop portal's screenshot request.
// CORVANTA_CAPTURE_BACKEND (auto, x11, wlroots, gnome, portal) forces one back end.
//
// Threads: callable from any thread except the GTK main thread (a portal capture waits for the
// portal's answer in a main context of its own). Takes no lock of the program; each call opens
// its own display or bus connection and closes it before returning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace corvanta::capture {

struct Screen {
    std::string name;
    // Logical geometry (the toolkit's coordinate space, as windows are placed).
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool primary = false;
    // The rectangle in the X server's own pixels (X11 only; all 0 elsewhere). On X11 the
    // logical geometry is this divided by the toolkit's scale (GDK_SCALE).
    int32_t device_x = 0;
    int32_t device_y = 0;
    uint32_t device_width = 0;
    uint32_t device_height = 0;
};

// 8-bit RGBA, rows top to bottom, 4 * width bytes per row.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// The screens in the layer's order (the first is the one the commands capture).
Expected<std::vector<Screen>> list_screens();

// Captures `screens[index]` at its full resolution. `screens` is a list from list_screens: the
// back ends that return the whole desktop crop it to that screen using the whole layout.
Expected<Image> capture_screen(std::span<const Screen> screens, std::size_t index);

}  // namespace corvanta::capture
