/*
 * Plays the portal's side of a screenshot request. on_call records the call, copies the current
 * behaviour, exports a request object and returns its path; the result itself travels separately,
 * as a Response signal that answer() sends before the reply or from a timer set with later(). This
 * runs on the service thread, while the test thread sets the behaviour and reads the records under
 * mutex_.
 */
#include "portal_fake.hpp"

namespace capture_fakes {

namespace {

constexpr const char* kRequestXml = R"(<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>)";

GVariant* response(uint32_t code, const std::string& uri) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // An empty uri gives an empty dictionary, which is how a Code answer carries no results.
    if (!uri.empty()) g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri.c_str()));
    return g_variant_new("(ua{sv})", code, &results);
}

void emit_response(GDBusConnection* c, const std::string& to, const std::string& path, uint32_t code,
                   const std::string& uri) {
    g_dbus_connection_emit_signal(c, to.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  response(code, uri), nullptr);
    // Emitting only queues the message; the flush writes it out before on_call closes the spoofing
    // connection.
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

}  // namespace

std::string FakePortal::path_for(const std::string& sender, const std::string& token) {
    // Caller ":1.42" with token "t1" gives a path ending in request/1_42/t1: the leading colon
    // goes and dots become underscores, since object paths allow neither.
    std::string s = sender.substr(sender.rfind(':') == 0 ? 1 : 0);
    for (auto& ch : s) {
        if (ch == '.') ch = '_';
    }
    return "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
}

void FakePortal::export_request(const std::string& path) {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
            // kRequestXml declares only Close, so the method name needs no check here.
            auto* self = static_cast<FakePortal*>(data);
            {
                std::lock_guard lock(self->mutex_);
                ++self->closed_;
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {nullptr}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
    guint id = g_dbus_connection_register_object(connection(), path.c_str(), node->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (id) requests_.push_back(id);
}

void FakePortal::answer(GDBusConnection* connection, const std::string& sender, const std::string& path,
                        const Behaviour& b) {
    if (b.reply == Reply::Silent) return;
    // Uri and OtherHandle both end in code 0 with the uri.
    uint32_t code = b.reply == Reply::Code ? b.code : 0;
    emit_response(connection, sender, path, code, b.reply == Reply::Code ? std::string() : b.uri);
}

void FakePortal::on_call(GDBusConnection* connection, const std::string& sender, const std::string& method,
                         GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method != "Screenshot") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
        return;
    }
    Seen seen;
    seen.sender = sender;
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
    seen.parent_window = parent ? parent : "";
    const gchar* token = nullptr;
    // token points into options, so it is copied before options is released below.
    if (g_variant_lookup(options, "handle_token", "&s", &token) && token) seen.handle_token = token;
    gboolean interactive = FALSE;
    // Stays unset when the option is absent or not a boolean, so a test can tell that from false.
    if (g_variant_lookup(options, "interactive", "b", &interactive)) seen.interactive = interactive != FALSE;
    g_variant_unref(options);

    Behaviour b;
    {
        std::lock_guard lock(mutex_);
        b = behaviour_;
        seen_.push_back(seen);
    }
    std::string path = b.reply == Reply::OtherHandle ? "/org/freedesktop/portal/desktop/request/elsewhere/r1"
                                                     : path_for(sender, seen.handle_token);
    export_request(path);

    if (!b.spoof_uri.empty()) {
        // Someone else on the bus answers first, at the path the caller listens on.
        if (GDBusConnection* third = open_session_connection()) {
            // Sent to the path derived from the token, even for OtherHandle, and from a connection
            // whose unique name is not the portal's.
            emit_response(third, sender, path_for(sender, seen.handle_token), 0, b.spoof_uri);
            g_dbus_connection_close_sync(third, nullptr, nullptr);
            g_object_unref(third);
        }
    }
    if (b.answer_before_reply) answer(connection, sender, path, b);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    if (!b.answer_before_reply) {
        // The timer outlives this call, so it holds its own reference to the connection and copies
        // of the strings and b. It runs on this same thread, so even a delay of 0 comes after the
        // reply.
        g_object_ref(connection);
        later(b.delay_ms, [this, connection, sender, path, b] {
            answer(connection, sender, path, b);
            g_object_unref(connection);
        });
    }
}

}  // namespace capture_fakes
