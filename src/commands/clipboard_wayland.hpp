// The clipboard of a Wayland compositor through the wlroots data-control protocol
// (zwlr_data_control_manager_v1), which reads and sets the selection without the keyboard
// focus that the core protocol demands.
//
// One connection per process (to $WAYLAND_DISPLAY), opened on first use and opened again when
// the compositor has closed it, with a thread of its own that dispatches the compositor's events
// and serves a text this program put on the clipboard to whoever asks, for as long as it is the
// selection. Callers hand their requests to that thread and wait at most the clipboard time-out
// of util/timeouts.hpp; the thread never waits for a caller. Callable from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace corvanta::clipboard::wayland {

struct Selection {
    std::string mime_type;  // the type that was read
    std::string bytes;
};

class DataControl {
public:
    virtual ~DataControl() = default;
    // Offers `text` as the selection (every text type); fails when the compositor does not take it.
    virtual Expected<void> set_text(std::string text) = 0;
    // Reads the selection in the first of `mime_types` it is offered in ("*" at the end of a type
    // matches any rest, "image/*"); fails with `none` when it is offered in none of them.
    virtual Expected<Selection> read(std::span<const std::string_view> mime_types, std::string_view none) = 0;
};

// The process's data-control connection. Fails when WAYLAND_DISPLAY is not set, the display does
// not connect, or the compositor offers no data-control manager or no seat; the cause is one line.
Expected<std::shared_ptr<DataControl>> data_control();

}  // namespace corvanta::clipboard::wayland
