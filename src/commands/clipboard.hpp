// Commands of the clipboard module: read text and image, copy text, paste into the focused
// application with `xdotool key ctrl+v`, and a read/write probe.
//
// The probe (`clipboard_recheck_permissions`) writes "test_permission_check" to see whether it
// can. Text the clipboard held before is put back afterwards; an image is not restored, and an
// empty clipboard is left holding the probe text.
//
// Where the Wayland compositor offers the wlroots data-control protocol, the clipboard is read
// and set through it (commands/clipboard_wayland.hpp): it needs no keyboard focus. Otherwise the
// clipboard is GTK's (GDK_SELECTION_CLIPBOARD of the default display), used only on the main
// thread: the commands hand each clipboard call to it through App::run_on_main_thread and wait
// for the answer, so they run on the blocking pool and must never be called from the main
// thread itself. On a Wayland display GTK's copy is refused while no window of this program has
// the keyboard focus, since the compositor would drop it without a word. A read waits at most
// the clipboard time-out of util/timeouts.hpp for the clipboard's owner.
//
// Locks: `ClipboardState::mutex` only while `last_text` is updated, never across a clipboard
// call or a child process. Printed lines carry lengths, never clipboard content.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/core/invocation.hpp"

namespace corvanta {

struct ClipboardState {
    std::mutex mutex;
    // The last text copied with `clipboard_copy` or read from the clipboard; only written.
    std::optional<std::string> last_text;
    // Kept with the state's original shape; no command reads or writes it.
    bool reserved_flag = false;
};

std::span<const CommandEntry> clipboard_commands();

namespace clipboard {

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
};

// One command's access to the clipboard. The text set with it stays offered to other
// applications after the handle is gone (GTK keeps serving it from the main loop).
class Handle {
public:
    virtual ~Handle() = default;
    // Fail when the clipboard holds no text (or no image); the error is the cause.
    virtual Expected<std::string> get_text() = 0;
    virtual Expected<Image> get_image() = 0;
    virtual Expected<void> set_text(const std::string& text) = 0;
};

// Opens the compositor's data-control clipboard where there is one, else the GTK clipboard.
Expected<std::unique_ptr<Handle>> open_clipboard(App& app);

// Opens the GTK clipboard of the default display through the app's main thread.
// Fails with a one-line cause ("no display available", or the main-thread hand-over's text).
Expected<std::unique_ptr<Handle>> open_gtk_clipboard(App& app);

}  // namespace clipboard
}  // namespace corvanta
