/*
 * Opens private session-bus connections, makes blocking calls on them and turns GLib results into
 * Expected values. open_session finds an address, connects and hands the connection to an object
 * whose destructor closes it. name_owner is built on call, and failures are worded by error_text.
 * Raw GError and GVariant pointers go into owning wrappers straight after each call, so early
 * returns do not leak them.
 */
#include "capture/dbus.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "util/timeouts.hpp"

namespace corvanta::capture::dbus {

// Modifies the error it is given: stripping rewrites error->message in place. The remote name is
// fetched first because GDBus may have to read it from the very prefix that stripping removes. A
// local error has no remote name and yields its plain message.
std::string error_text(GError* error) {
    if (!error) return "unknown D-Bus error";
    std::unique_ptr<gchar, decltype(&g_free)> remote(g_dbus_error_get_remote_error(error), &g_free);
    std::string message = error->message ? error->message : "";
    if (remote) {
        g_dbus_error_strip_remote_error(error);
        message = error->message ? error->message : "";
        return fmt::format("{}: {}", remote.get(), message);
    }
    return message;
}

namespace {

// $DBUS_SESSION_BUS_ADDRESS, else the per-user bus socket. Never an autolaunched bus: one
// started on the fly would outlive the program.
Expected<std::string> session_bus_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string socket = std::string(runtime) + "/bus";
        struct stat st {};
        // The path is used only if a socket exists there, so a session without one gets "no
        // session bus" rather than a connection error. It is escaped because characters such as a
        // comma separate fields in a D-Bus address.
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            std::unique_ptr<gchar, decltype(&g_free)> escaped(g_dbus_address_escape_value(socket.c_str()), &g_free);
            return "unix:path=" + std::string(escaped.get());
        }
    }
    return err("no session bus");
}

}  // namespace

Expected<Connection> Connection::open_session() {
    CV_TRY(address, session_bus_address());
    GError* raw = nullptr;
    // The message-bus flag makes GDBus send the Hello call while connecting; the bus answers with
    // the unique name that unique_name later returns.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (!c) return err("cannot connect to the session bus: " + error_text(error.get()));
    // With exit-on-close set, losing the bus would terminate the whole process instead of failing
    // one capture.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return Connection(c);
}

// A moved-from object holds null and has nothing to close.
Connection::~Connection() {
    if (!c_) return;
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
}

std::string Connection::unique_name() const {
    const gchar* name = g_dbus_connection_get_unique_name(c_);
    return name ? name : "";
}

// A floating `parameters` value is consumed by the call, so callers pass a fresh g_variant_new
// result and do not unref it. A null reply_type accepts a reply of any type; otherwise a reply of
// another type is reported as an error.
Expected<Variant> Connection::call(const char* destination, const char* path, const char* interface,
                                   const char* method, GVariant* parameters, const char* reply_type,
                                   std::chrono::milliseconds timeout) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c_, destination, path, interface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
                                                  &raw);
    ErrorPtr error(raw);
    if (!reply) return err(error_text(error.get()));
    return Variant(reply);
}

// The bus answers GetNameOwner with an error when nobody owns the name, so a missing owner reaches
// the caller as a failed result, not as an empty string. The "&s" format borrows from the reply,
// hence the copy before the reply is released.
Expected<std::string> Connection::name_owner(const char* name) {
    CV_TRY(reply, call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                       g_variant_new("(s)", name), "(s)", timeouts::get(timeouts::kNameOwnerCall)));
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return std::string(owner ? owner : "");
}

}  // namespace corvanta::capture::dbus
