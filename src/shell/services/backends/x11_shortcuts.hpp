// The X11 back end of the global-shortcut service: passive key grabs on the root window of a
// Display of its own, served by one event thread.
//
// - The thread and the Display open at the first request; without a display every request fails
//   with a clear error (nothing crashes).
// - Each combination is grabbed with and without Lock and NumLock, so the lock keys do not stop
//   it; a combination another client holds is refused (BadAccess).
// - Keyboard remapping (MappingNotify) grabs every combination again with its new key code.
// - One physical press is one press: auto-repeat presses of a held key are not reported; the
//   release is reported when the grabbed key goes up.
// - Requests (register, unregister, is_registered) are queued to the event thread and wait for
//   it, or run inline when called on it (from a handler).
//
// Xlib's error handler is process-wide: the service installs its own for its displays and hands
// errors of every other display (GDK's) to the handler that was installed before.
#pragma once

#include <memory>
#include <string>

#include "shell/services/global_shortcut.hpp"

namespace corvanta::global_shortcut {

// `display_name` empty: the DISPLAY environment variable.
std::shared_ptr<Service> make_x11_service(std::string display_name = {});

}  // namespace corvanta::global_shortcut
