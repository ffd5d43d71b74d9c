// Small owning handles for GLib/GObject pointers, for every layer that talks to GLib (the GTK
// shell, the D-Bus capture back ends).
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace corvanta::glib {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to `p` (for objects borrowed from GTK or WebKit).
template <class T>
GObjectPtr<T> ref_object(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr<T>(p);
}

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

inline std::string error_text(const GError* e) { return e && e->message ? e->message : "unknown error"; }

struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b) g_bytes_unref(b);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GVariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GMainContextUnref {
    void operator()(GMainContext* c) const {
        if (c) g_main_context_unref(c);
    }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

}  // namespace corvanta::glib

// The GTK shell names them in its own namespace.
namespace corvanta::gtk {
using glib::error_text;
using glib::GBytesPtr;
using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GFree;
using glib::GObjectPtr;
using glib::GObjectUnref;
using glib::GVariantPtr;
using glib::ref_object;
}  // namespace corvanta::gtk
