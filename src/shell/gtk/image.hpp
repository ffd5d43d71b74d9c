// An RGBA image as the menus and tray icons show it; the "image" service makes them.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "util/gobject.hpp"

namespace corvanta::image {

struct Image {
    gtk::GObjectPtr<GdkPixbuf> pixbuf;  // RGBA, 8 bits, no row padding beyond width × 4
};

}  // namespace corvanta::image
