/*
 * Runs a D-Bus object on a thread of its own. start() launches run(), which connects, registers
 * the object, requests the name and then reports the outcome through ready_ and ok_; after that
 * the main loop dispatches calls through method_call to the subclass's on_call. stop() quits the
 * loop and joins the thread, which does its own teardown. run() publishes the loop, context and
 * connection under mutex_.
 */
#include "portal_bus_service.hpp"

#include <cstdlib>
#include <functional>

namespace capture_fakes {

namespace {

void method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // data points to the handler local to run(), which unregisters the object before that local
    // goes away.
    auto* handler = static_cast<std::function<void(GDBusConnection*, const std::string&, const std::string&, GVariant*,
                                                   GDBusMethodInvocation*)>*>(data);
    (*handler)(connection, sender ? sender : "", method, parameters, invocation);
}

const GDBusInterfaceVTable kVtable = {&method_call, nullptr, nullptr, {nullptr}};

}  // namespace

GDBusConnection* open_session_connection() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return nullptr;
    // Opens a private connection rather than the process's shared one, so closing it affects no
    // other user; the caller owns the reference. The message bus flag makes it say Hello and get a
    // unique name.
    return g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

BusService::~BusService() { stop(); }

bool BusService::start(const std::string& bus_name, const std::string& object_path, const std::string& xml) {
    thread_ = std::thread([this, bus_name, object_path, xml] { run(bus_name, object_path, xml); });
    std::unique_lock lock(mutex_);
    // ready_ is set on failure too, so this wait ends either way, and the predicate covers a
    // thread that got there before the wait began.
    cv_.wait(lock, [this] { return ready_; });
    return ok_;
}

void BusService::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        if (loop_) g_main_loop_quit(loop_);  // wakes the loop's context
    }
    // Joins after the lock is released, because run() needs mutex_ to clear loop_ before it can
    // end.
    thread_.join();
}

void BusService::later(unsigned delay_ms, std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_timeout_source_new(delay_ms);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, context_);
    // The context keeps its own reference to the source, which owns boxed and deletes it whether
    // the timer fired or was dropped.
    g_source_unref(source);
}

void BusService::run(std::string bus_name, std::string object_path, std::string xml) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that is the thread default at registration, so this must
    // come before the object is registered.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::function<void(GDBusConnection*, const std::string&, const std::string&, GVariant*, GDBusMethodInvocation*)>
        handler = [this](GDBusConnection* c, const std::string& sender, const std::string& method, GVariant* params,
                         GDBusMethodInvocation* inv) { on_call(c, sender, method, params, inv); };
    bool ok = false;
    GDBusConnection* connection = open_session_connection();
    guint registration = 0;
    if (connection) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        if (node && node->interfaces && node->interfaces[0]) {
            registration = g_dbus_connection_register_object(connection, object_path.c_str(), node->interfaces[0],
                                                             &kVtable, &handler, nullptr, nullptr);
        }
        if (node) g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", bus_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            // Result 1 means primary owner. If another connection holds the name, the no-queue
            // flag yields 3 and start() returns false.
            ok = registration != 0 && result == 1;
            g_variant_unref(reply);
        }
    }
    {
        std::lock_guard lock(mutex_);
        context_ = context;
        loop_ = loop;
        connection_ = connection;
        ok_ = ok;
        ready_ = true;
    }
    cv_.notify_all();
    if (ok) g_main_loop_run(loop);
    {
        std::lock_guard lock(mutex_);
        // Cleared under the lock before the loop is freed, so stop() cannot quit a freed loop.
        loop_ = nullptr;
    }
    if (connection) {
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    // Runs what is still queued (pending timeouts are dropped with the context).
    while (g_main_context_iteration(context, FALSE)) {
    }
    {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
        connection_ = nullptr;
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace capture_fakes
