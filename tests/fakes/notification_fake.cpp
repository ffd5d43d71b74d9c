/*
 * Answers the notification calls on the service thread while the test scripts and inspects it
 * through setters and getters, so state shared by the two sides is guarded by one mutex and
 * getters hand out copies. A Notify call passes the hang and refusal checks, is given an id and
 * recorded, then answered, and only then followed by any scripted signals. The recorded list also
 * decides which ids CloseNotification accepts.
 */
#include "notification_fake.hpp"

namespace capture_fakes {

FakeNotificationServer::~FakeNotificationServer() {
    // Must come first: on_call uses members of this class, and they are already destroyed by the
    // time the base destructor runs.
    stop();
    // Dropped unanswered: their callers see the connection's error or their time-out.
    for (GDBusMethodInvocation* invocation : hung_) g_object_unref(invocation);
}

void FakeNotificationServer::set_action_at_once(std::string key) {
    std::lock_guard lock(mutex_);
    action_at_once_ = std::move(key);
}

void FakeNotificationServer::set_refused_summary(std::string summary) {
    std::lock_guard lock(mutex_);
    refused_summary_ = std::move(summary);
}

void FakeNotificationServer::set_hang(bool on) {
    std::lock_guard lock(mutex_);
    hang_ = on;
}

std::size_t FakeNotificationServer::hung() {
    std::lock_guard lock(mutex_);
    return hung_.size();
}

std::vector<FakeNotificationServer::Shown> FakeNotificationServer::shown() {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<uint32_t> FakeNotificationServer::close_requests() {
    std::lock_guard lock(mutex_);
    return close_requests_;
}

void FakeNotificationServer::set_capabilities(std::vector<std::string> capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
}

void FakeNotificationServer::set_close_at_once(bool on) {
    std::lock_guard lock(mutex_);
    close_at_once_ = on;
}

bool FakeNotificationServer::send_closed(uint32_t id, uint32_t reason) {
    return emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

bool FakeNotificationServer::send_action(uint32_t id, const std::string& action_key) {
    return emit("ActionInvoked", g_variant_new("(us)", id, action_key.c_str()));
}

bool FakeNotificationServer::emit(const char* signal, GVariant* parameters) {
    GDBusConnection* c = connection();
    if (!c) {
        // The signal call would consume the floating variant; without a connection it has to be
        // sunk and released here or it would leak.
        g_variant_unref(g_variant_ref_sink(parameters));
        return false;
    }
    return g_dbus_connection_emit_signal(c, nullptr, kPath, kName, signal, parameters, nullptr) != FALSE;
}

void FakeNotificationServer::on_call(GDBusConnection*, const std::string&, const std::string& method,
                                     GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        // The & formats borrow strings from parameters, so they are copied into Shown below. The
        // two null targets skip the hints and the timeout; the actions iterator is allocated and
        // needs freeing.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, nullptr,
                      nullptr);
        Shown shown{0, app, icon, summary, body, {}};
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
        g_variant_iter_free(actions);
        bool close_at_once = false;
        std::string act_key;
        {
            std::lock_guard lock(mutex_);
            // Tested before anything is recorded, so a hung call appears in hung() but not in
            // shown(), and uses up no id.
            if (hang_) {
                hung_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
                return;
            }
            if (!refused_summary_.empty() && shown.summary == refused_summary_) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "refused by the test");
                return;
            }
            // Only accepted calls advance the counter: accepted, refused, accepted yields 41, an
            // error, then 42.
            shown.id = next_id_++;
            shown_.push_back(shown);
            // Copied under the lock, so the reply and signals can go out after it is released.
            close_at_once = close_at_once_;
            act_key = action_at_once_;
        }
        // The reply precedes the signals, so the id is sent to the caller before any signal that
        // mentions it.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
        if (!act_key.empty()) send_action(shown.id, act_key);
        if (close_at_once) send_closed(shown.id, 1);
        return;
    }
    if (method == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        bool known = false;
        {
            std::lock_guard lock(mutex_);
            close_requests_.push_back(id);
            // Entries stay in shown_ after closing, so closing 41 twice succeeds and signals both
            // times, while an id not yet handed out gets the error.
            for (const auto& s : shown_) known = known || s.id == id;
        }
        if (!known) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Reason 3 means closed by a CloseNotification call.
        send_closed(id, 3);
        return;
    }
    if (method == "GetCapabilities") {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        {
            std::lock_guard lock(mutex_);
            for (const auto& c : capabilities_) g_variant_builder_add(&list, "s", c.c_str());
        }
        // g_variant_new consumes the builder, so it needs no clearing.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
        return;
    }
    if (method == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1.0", "1.2"));
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
}

}  // namespace capture_fakes
