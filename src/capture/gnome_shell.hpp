// The GNOME Shell screenshot service: a screenshot of the whole desktop written to a file in a
// private directory, read back and removed. Callable from any thread but the GTK main thread;
// no locks.
#pragma once

#include "capture/capture.hpp"
#include "util/expected.hpp"

namespace corvanta::capture::gnome_shell {

// Whether org.gnome.Shell.Screenshot has an owner on the session bus.
bool available();

Expected<Image> capture_desktop();

}  // namespace corvanta::capture::gnome_shell
