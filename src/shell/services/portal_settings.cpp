/*
 * Delivers the desktop's colour scheme to a callback through a chain of asynchronous GDBus calls.
 * watch_colour_scheme asks for the session bus, on_bus subscribes to changes and starts the first
 * read, and both on_read and on_setting_changed end in State::report, which decodes the value. The
 * State is shared: the handle, each pending call and the signal subscription hold their own
 * reference, so a late answer still finds it alive. Failures are only logged at debug level, and
 * the callback is then not run.
 */
#include "shell/services/portal_settings.hpp"

#include <string_view>

#include "shell/core/log.hpp"
#include "util/gobject.hpp"
#include "util/timeouts.hpp"

namespace corvanta::portal_settings {

namespace {

constexpr const char* kTarget = "corvanta::shell::portal_settings";
constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

}  // namespace

// The sources differ in wrapping: a changed setting arrives here as a bare uint32, a ReadOne
// answer in one variant and a Read answer in two. Null gives nullopt.
std::optional<ColourScheme> colour_scheme_from(GVariant* value) {
    glib::GVariantPtr held(value ? g_variant_ref(value) : nullptr);
    for (int depth = 0; held && g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT); ++depth) {
        // Four layers are unwrapped at depths 0 to 3; a fifth ends the search.
        if (depth == 4) return std::nullopt;
        held.reset(g_variant_get_variant(held.get()));
    }
    if (!held || !g_variant_is_of_type(held.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    uint32_t v = g_variant_get_uint32(held.get());
    // Keeps the cast within the enumerators: 2 becomes PreferLight, 3 gives nullopt.
    if (v > 2) return std::nullopt;
    return static_cast<ColourScheme>(v);
}

struct ColourSchemeWatch::State {
    std::function<void(ColourScheme)> on_scheme;
    glib::GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    glib::GObjectPtr<GDBusConnection> bus;
    // 0 means not subscribed.
    guint subscription = 0;
    // A change reported before the answer of the first read is newer than that answer.
    bool changed = false;

    void report(GVariant* value, const char* how) {
        auto scheme = colour_scheme_from(value);
        if (!scheme) {
            log::debug(kTarget, "the portal's {} is no colour scheme this program knows", how);
            return;
        }
        on_scheme(*scheme);
    }
};

namespace {

using State = ColourSchemeWatch::State;
using StateRef = std::shared_ptr<State>;

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer data) {
    auto& state = **static_cast<StateRef*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The strings are borrowed from `parameters`, but the value is a new reference, so it gets an
    // owner before the early return below.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    glib::GVariantPtr owned(value);
    // The subscription filters by namespace only, so other keys of that namespace arrive here too.
    if (std::string_view(ns) != kNamespace || std::string_view(key) != kKey) return;
    state.changed = true;
    state.report(value, "changed setting");
}

void read_setting(const StateRef& state, const char* method);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the pair allocated in read_setting, so every return frees it.
    std::unique_ptr<std::pair<StateRef, const char*>> call(static_cast<std::pair<StateRef, const char*>*>(data));
    auto& [state, method] = *call;
    GError* raw = nullptr;
    glib::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    glib::GErrorPtr error(raw);
    if (error) {
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        // Portals before version 2 have only Read.
        if (std::string_view(method) == "ReadOne" &&
            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
            // Happens at most once, since a failing "Read" does not match the "ReadOne" test.
            read_setting(state, "Read");
            return;
        }
        log::debug(kTarget, "no colour scheme from the desktop portal: {}", glib::error_text(error.get()));
        return;
    }
    if (state->changed) return;
    glib::GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
    state->report(value.get(), "setting");
}

// `method` is kept as a bare pointer until the answer comes, so it must outlive the call; string
// literals do.
void read_setting(const StateRef& state, const char* method) {
    int timeout = static_cast<int>(timeouts::get(timeouts::kPortalStartCall).count());
    g_dbus_connection_call(state->bus.get(), kBusName, kPath, kInterface, method, g_variant_new("(ss)", kNamespace, kKey),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout, state->cancellable.get(), on_read,
                           new std::pair<StateRef, const char*>(state, method));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StateRef> state(static_cast<StateRef*>(data));
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &raw);
    glib::GErrorPtr error(raw);
    if (!bus) {
        if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            log::debug(kTarget, "no session bus for the desktop portal: {}", glib::error_text(error.get()));
        return;
    }
    (*state)->bus.reset(bus);
    // Once the handle is gone its destructor cannot run again, so a subscription made now would
    // never be removed.
    if (g_cancellable_is_cancelled((*state)->cancellable.get())) return;
    // Subscribed before the read, so that no change falls between the two.
    (*state)->subscription = g_dbus_connection_signal_subscribe(
        bus, kBusName, kInterface, "SettingChanged", kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed,
        new StateRef(*state), [](gpointer p) { delete static_cast<StateRef*>(p); });
    read_setting(*state, "ReadOne");
}

}  // namespace

ColourSchemeWatch::~ColourSchemeWatch() {
    g_cancellable_cancel(state_->cancellable.get());
    // The subscription holds a reference to the State, which holds the bus; unsubscribing breaks
    // that cycle.
    if (state_->bus && state_->subscription) g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->subscription);
    state_->subscription = 0;
}

std::unique_ptr<ColourSchemeWatch> watch_colour_scheme(std::function<void(ColourScheme)> on_scheme) {
    auto state = std::make_shared<State>();
    state->on_scheme = std::move(on_scheme);
    g_bus_get(G_BUS_TYPE_SESSION, state->cancellable.get(), on_bus, new StateRef(state));
    // The constructor is private, so make_unique cannot reach it. Dropping the returned handle at
    // once cancels the pending bus request.
    return std::unique_ptr<ColourSchemeWatch>(new ColourSchemeWatch(state));
}

}  // namespace corvanta::portal_settings
