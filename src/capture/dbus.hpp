// Small RAII helpers over GDBus for the capture back ends that talk to session services.
// Each capture opens a private connection to the session bus and closes it when done, so no
// signal subscription or call of it depends on the GTK main loop. Used from the capturing
// thread only (never the GTK main thread); no locks.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

#include "util/expected.hpp"
#include "util/gobject.hpp"

namespace corvanta::capture::dbus {

using Variant = glib::GVariantPtr;
using ErrorPtr = glib::GErrorPtr;
using Context = glib::GMainContextPtr;

// The message of a D-Bus error without GDBus's "GDBus.Error:name: " prefix, with the error name
// kept in front when there is one.
std::string error_text(GError* error);

// A private connection to the session bus ($DBUS_SESSION_BUS_ADDRESS), closed on destruction.
class Connection {
public:
    static Expected<Connection> open_session();
    Connection(Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Connection& operator=(Connection&&) = delete;
    ~Connection();
    GDBusConnection* get() const { return c_; }
    std::string unique_name() const;

    // A method call with a reply of `reply_type`, waiting at most `timeout`.
    Expected<Variant> call(const char* destination, const char* path, const char* interface, const char* method,
                           GVariant* parameters, const char* reply_type, std::chrono::milliseconds timeout);

    // Whether `name` has an owner on the bus; the owner's unique name when it has one.
    Expected<std::string> name_owner(const char* name);

private:
    explicit Connection(GDBusConnection* c) : c_(c) {}
    GDBusConnection* c_ = nullptr;
};

// Makes a private main context the thread-default one for the scope, so that signal
// subscriptions made meanwhile deliver into it.
class ContextScope {
public:
    ContextScope() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
    ~ContextScope() { g_main_context_pop_thread_default(context_.get()); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    GMainContext* get() const { return context_.get(); }

private:
    Context context_;
};

}  // namespace corvanta::capture::dbus
