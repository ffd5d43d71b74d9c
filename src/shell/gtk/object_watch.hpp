// Test seam (CORVANTA_TEST_SEAMS=1): the objects that the resource services make (image pixel
// buffers, menu widgets, tray indicators) are watched with weak references, so that a test can
// see each one finalised once its page has dropped it. The app-wide event
// "test:resource-objects" answers with the event "test:resource-objects-live" {live: count}.
// Without the seam nothing is watched. Main thread or any thread (an atomic counter).
#pragma once

#include <glib-object.h>

#include <cstddef>

#include "shell/core/app.hpp"

namespace corvanta::gtk {

void watch_object(gpointer object);
std::size_t live_watched_objects();
void install_object_watch_seam(App& app);

}  // namespace corvanta::gtk
