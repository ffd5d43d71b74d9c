// The X11 back end: RandR monitors as the screen list and the root window's image as the
// capture. Each call opens its own connection. Callable from any thread; no locks.
#pragma once

#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "util/expected.hpp"

namespace corvanta::capture::x11 {

// The active monitors (RandR 1.5), else the enabled CRTCs (RandR 1.2), else the root window.
// Their logical geometry is the X geometry divided by `scale` (the toolkit's window scale).
// `display` empty: $DISPLAY.
Expected<std::vector<Screen>> list_screens(const std::string& display = {}, int scale = 1);

// The window scale GTK uses on X11 when GDK_SCALE says so (a positive integer), else 1.
int toolkit_scale();

// The screen's rectangle of the root window (its device rectangle), converted to RGBA.
Expected<Image> capture(const Screen& screen, const std::string& display = {});

// The primary monitor first, then by position (left to right, then top to bottom).
std::vector<Screen> order_monitors(std::vector<Screen> monitors);

}  // namespace corvanta::capture::x11
