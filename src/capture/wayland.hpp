// The Wayland side of the capture layer: the outputs (with their logical geometry from
// xdg-output) as the screen list, and the copy of one output through the wlroots screen-copy
// protocol. Each call opens its own connection to $WAYLAND_DISPLAY and waits at most a few
// seconds for the compositor. Callable from any thread; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/capture.hpp"
#include "capture/pixels.hpp"
#include "util/expected.hpp"

namespace corvanta::capture::wayland {

struct Outputs {
    std::vector<Screen> screens;  // in the compositor's order
    bool screencopy = false;      // the compositor offers the wlroots screen-copy manager
};

Expected<Outputs> list_outputs();

// Copies the output `screens[index]` (found again by name, else by position in the list).
Expected<Image> capture(std::span<const Screen> screens, std::size_t index);

// The layout of a wl_shm pixel format, or an error for one this program cannot read.
Expected<PackedFormat> shm_format_layout(uint32_t format);

}  // namespace corvanta::capture::wayland
