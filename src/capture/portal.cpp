/*
 * Requests a screenshot from the desktop portal and waits for an answer that arrives as a signal,
 * separately from the call's reply. capture_desktop predicts the request's object path from its
 * bus name and a token, subscribes there, makes the call and then runs a private main context
 * until on_response or on_deadline sets a flag. Both callbacks run on the waiting thread, so
 * Answer and the flag need no lock. A successful answer names a file, which is read, removed and
 * decoded.
 */
#include "capture/portal.hpp"

#include <cstdlib>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "capture/dbus.hpp"
#include "capture/png.hpp"
#include "capture/screenshot_file.hpp"
#include "util/timeouts.hpp"

#ifndef CORVANTA_PORTAL_TIMEOUT_MS_DEFAULT
#define CORVANTA_PORTAL_TIMEOUT_MS_DEFAULT 60000
#endif

namespace corvanta::capture::portal {

namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

struct Answer {
    bool received = false;
    // Neither success (0) nor cancellation (1), until a signal overwrites it.
    uint32_t code = 2;
    std::optional<std::string> uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    // The first well-formed answer wins. The type is checked because g_variant_get requires a
    // format that matches the value.
    if (answer->received || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    answer->received = true;
    GVariant* results = nullptr;
    // The "@" format hands out a new reference, which `owned` releases. The URI is borrowed from
    // that dictionary, so it is copied into the answer before the function ends.
    g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
    dbus::Variant owned(results);
    const gchar* uri = nullptr;
    if (g_variant_lookup(results, "uri", "&s", &uri) && uri) answer->uri = uri;
}

// One Response subscription, dropped with the object.
class Subscription {
public:
    // GDBus delivers to the context that is the thread's default at the moment of subscribing, so
    // this must run inside a ContextScope. `answer` is kept as a raw pointer and has to outlive
    // the subscription.
    Subscription(GDBusConnection* c, const std::string& sender, const std::string& path, Answer* answer) : c_(c) {
        id_ = g_dbus_connection_signal_subscribe(c, sender.c_str(), kRequest, "Response", path.c_str(), nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, &on_response, answer, nullptr);
    }
    ~Subscription() {
        if (id_) g_dbus_connection_signal_unsubscribe(c_, id_);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    GDBusConnection* c_;
    guint id_ = 0;
};

// The token becomes the last element of an object path, where only letters, digits and underscores
// are allowed. The random part keeps requests on one connection apart.
std::string random_token() {
    std::random_device random;
    return fmt::format("corvanta{:08x}{:08x}", random(), random());
}

// The portal's unique name: asked for once; a portal started on demand is started first.
Expected<std::string> portal_owner(dbus::Connection& c) {
    auto owner = c.name_owner(kName);
    if (owner) return owner;
    // The reply to StartServiceByName carries a status code and not the owner, so the name is
    // looked up again afterwards.
    auto started = c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "StartServiceByName", g_variant_new("(su)", kName, 0u), "(u)", timeouts::get(timeouts::kPortalStartCall));
    if (!started) return err("the desktop portal is not available: " + started.error());
    owner = c.name_owner(kName);
    if (!owner) return err("the desktop portal is not available: " + owner.error());
    return owner;
}

// Running this callback also ends the blocking context iteration, which lets the wait loop see the
// flag. Returning G_SOURCE_REMOVE makes it fire once.
gboolean on_deadline(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

std::chrono::milliseconds answer_timeout() {
    return env_milliseconds("CORVANTA_PORTAL_TIMEOUT_MS", CORVANTA_PORTAL_TIMEOUT_MS_DEFAULT);
}

// Sender ":1.42" with token "abc" gives "/org/freedesktop/portal/desktop/request/1_42/abc". The
// colon and dots have to go because object paths do not allow them.
std::string request_path(const std::string& sender, const std::string& token) {
    std::string escaped = sender;
    if (!escaped.empty() && escaped[0] == ':') escaped.erase(0, 1);
    for (char& c : escaped) {
        if (c == '.') c = '_';
    }
    return fmt::format("{}/request/{}/{}", kPath, escaped, token);
}

Expected<Image> capture_desktop() {
    // Limits the Screenshot call and then, counted afresh, the wait for the signal, so the two
    // together can take up to twice this value.
    auto timeout = answer_timeout();
    CV_TRY(connection, dbus::Connection::open_session());
    CV_TRY(owner, portal_owner(connection));
    std::string token = random_token();
    std::string path = request_path(connection.unique_name(), token);

    // Declaration order matters here: on return the subscription goes first, then the answer it
    // points to, then the context and finally the connection.
    dbus::ContextScope scope;
    Answer answer;
    // Subscribed before the call, on the path the portal will use, so an answer sent before the
    // call's reply is not missed. Only signals from the portal's own unique name count.
    auto subscription = std::make_unique<Subscription>(connection.get(), owner, path, &answer);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    // The "a{sv}" argument consumes the builder, so it needs no clearing. The empty string stands
    // for having no parent window.
    auto reply = connection.call(owner.c_str(), kPath, kScreenshot, "Screenshot",
                                 g_variant_new("(sa{sv})", "", &options), "(o)", timeout);
    if (!reply) return err("the portal refused the screenshot request: " + reply.error());
    const gchar* handle = nullptr;
    g_variant_get(reply->get(), "(&o)", &handle);
    if (handle && path != handle && !answer.received) {
        // An older portal chose another request path.
        path = handle;
        // The old subscription is dropped before the new one is made, so the two never write to
        // the same answer together.
        subscription.reset();
        subscription = std::make_unique<Subscription>(connection.get(), owner, path, &answer);
    }

    bool timed_out = false;
    // The timer is attached to the same private context as the signal. Each iteration can
    // therefore block until one of them is ready, without polling.
    GSource* deadline = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(deadline, &on_deadline, &timed_out, nullptr);
    g_source_attach(deadline, scope.get());
    while (!answer.received && !timed_out) g_main_context_iteration(scope.get(), TRUE);
    // Destroying detaches the source, so it can no longer write to timed_out, and the unref drops
    // the reference held here. Destroying is also fine after the timer has fired and removed
    // itself.
    g_source_destroy(deadline);
    g_source_unref(deadline);

    // Close tells the portal that nobody is waiting for this request any more. Its result is
    // ignored because the timeout is the error to report.
    if (!answer.received) {
        (void)connection.call(owner.c_str(), path.c_str(), kRequest, "Close", nullptr, nullptr,
                              timeouts::get(timeouts::kPortalCloseCall));
        return err(fmt::format("the portal did not answer within {} ms", timeout.count()));
    }
    if (answer.code == 1) return err("the screenshot request was cancelled");
    if (answer.code != 0) return err(fmt::format("the portal could not take the screenshot (response {})", answer.code));
    if (!answer.uri) return err("the portal's answer carries no image URI");
    CV_TRY(file, path_from_file_uri(*answer.uri));
    CV_TRY(bytes, read_and_remove(file));
    auto image = decode_png(bytes);
    if (!image) return err("the portal's screenshot is not a PNG image: " + image.error());
    return image;
}

}  // namespace corvanta::capture::portal
