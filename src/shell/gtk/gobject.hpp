// Small owning handles for GLib/GObject pointers.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace corvanta::gtk {

// Wrapping a pointer adds no reference: the handle takes over one the caller already owns, as a
// `_new` function returns it.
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
    // The extra reference balances the handle's later unref, so the lender's own reference is left
    // untouched.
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

// Falls back to a fixed text when a call failed without setting an error, so callers may pass
// null.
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

}  // namespace corvanta::gtk
