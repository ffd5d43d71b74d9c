/*
 * Turns a page's notification commands into D-Bus calls and keeps the state needed to follow each
 * notification afterwards. A command's JSON is checked into Options, show sends Notify, and the id
 * from the reply goes into the shared Center, where the signal handlers look it up to forget a
 * closed notification or to forward an invoked action. Commands and handlers run on different
 * threads, so Center guards its lists with one mutex and its connection with another. A Sending
 * object has to span each Notify and its record_shown, or a close that overtakes the reply would
 * leave a dead entry in the list.
 */
#include "shell/services/notification.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "shell/core/args.hpp"
#include "util/gobject.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "util/timeouts.hpp"

namespace corvanta::notification {

namespace {


constexpr std::string_view kService = "notification";
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::string_view kActionEvent = "notification://action";
constexpr std::string_view kActionListenerEvent = "actionPerformed";

// Bounds on what a page can make the host hold or send.
constexpr std::size_t kMaxText = 64 * 1024;       // title, body, icon
// Limits count bytes, not characters: a title of 600 two-byte letters is 1200 bytes and is
// refused.
constexpr std::size_t kMaxActionText = 1024;      // action type ids, action ids and titles
constexpr std::size_t kMaxBatch = 256;            // notifications in one batch
// Applied twice: to the size of one request before its types are checked, then to the stored total
// once the new ids are known.
constexpr std::size_t kMaxActionTypes = 256;      // action types stored
constexpr std::size_t kMaxActionsPerType = 16;    // actions of one type
// Recording the 1025th drops the oldest, which may still be on screen; from then on get_active
// omits it, remove_active skips it and its actions are not forwarded.
constexpr std::size_t kMaxActive = 1024;          // shown notifications tracked (oldest dropped)
// Closes of ids this host does not know also land here while a call is in flight, so the list
// needs a bound of its own.
constexpr std::size_t kMaxClosedEarly = 64;       // closes seen while a Notify call was answered

// The id goes to the server as the action key and comes back in ActionInvoked, from where
// on_action hands it to the page as actionId; the title is the label.
struct Action {
    std::string id;
    std::string title;
};

struct ActionType {
    std::string id;
    std::vector<Action> actions;
};

struct NotificationRef {
    uint32_t id = 0;
};

}  // namespace
}  // namespace corvanta::notification

namespace corvanta {

// The decoders are specializations in namespace corvanta, so the anonymous namespace is closed
// around them. They must stay above the first arg<> call that decodes these types, since a
// specialization has to be declared before it is used.
template <>
struct JsonDecode<notification::Action> {
    static Expected<notification::Action> decode(const Json& j) {
        return decode_record<notification::Action>(j, "Action", field("id", &notification::Action::id),
                                                   field("title", &notification::Action::title));
    }
};

template <>
struct JsonDecode<notification::ActionType> {
    static Expected<notification::ActionType> decode(const Json& j) {
        return decode_record<notification::ActionType>(j, "ActionType", field("id", &notification::ActionType::id),
                                                       field("actions", &notification::ActionType::actions));
    }
};

template <>
struct JsonDecode<notification::NotificationRef> {
    static Expected<notification::NotificationRef> decode(const Json& j) {
        return decode_record<notification::NotificationRef>(j, "ActiveNotification",
                                                            field("id", &notification::NotificationRef::id));
    }
};

}  // namespace corvanta

namespace corvanta::notification {

namespace {

// Options that passed parse_options: the title is not empty, and each string is within kMaxText,
// without NUL and valid UTF-8. An empty optional field means it was absent, empty or not a string.
struct Options {
    std::string title;
    std::string body;
    std::string icon;
    std::string action_type_id;
};

bool is_text(const std::string& s) { return g_utf8_validate_len(s.data(), s.size(), nullptr); }

// Tests the size first, so an oversized string is refused before its bytes are scanned. The caller
// supplies `what`, the subject of the error sentence. An empty value passes.
Expected<void> check_text(std::string_view what, const std::string& value, std::size_t limit) {
    if (value.size() > limit) return err(fmt::format("{} is longer than {} bytes", what, limit));
    // The strings reach GLib through c_str(), which would silently cut the text at an embedded
    // NUL.
    if (value.find('\0') != std::string::npos) return err(fmt::format("{} contains a NUL character", what));
    // GVariant strings must be UTF-8; GLib treats other bytes as a programming error, not as a
    // failure that could be reported to the page.
    if (!is_text(value)) return err(fmt::format("{} is not valid UTF-8 text", what));
    return {};
}

Expected<std::string> text_option(const Json& options, std::string_view key) {
    const Json* v = find_member(options, key);
    // A value of another type counts as absent: {"title": 5} ends as "a notification needs a
    // title", while {"icon": 5} just means no icon.
    if (!v || !v->is_string()) return std::string();
    std::string value = v->get<std::string>();
    CV_TRY_VOID(check_text(fmt::format("a notification's {}", key), value, kMaxText));
    return value;
}

Expected<Options> parse_options(const Json& options) {
    if (!options.is_object()) return err("a notification's options must be an object");
    Options out;
    CV_TRY(title, text_option(options, "title"));
    if (title.empty()) return err("a notification needs a title");
    CV_TRY(body, text_option(options, "body"));
    CV_TRY(icon, text_option(options, "icon"));
    CV_TRY(type, text_option(options, "actionTypeId"));
    out.title = std::move(title);
    out.body = std::move(body);
    out.icon = std::move(icon);
    out.action_type_id = std::move(type);
    return out;
}

// Checks one type completely before register_types sees it, so that the store needs no checks
// beyond its total count.
Expected<void> check_action_type(const ActionType& type) {
    CV_TRY_VOID(check_text("an action type's id", type.id, kMaxActionText));
    if (type.actions.size() > kMaxActionsPerType)
        return err(fmt::format("an action type has at most {} actions", kMaxActionsPerType));
    for (const auto& action : type.actions) {
        CV_TRY_VOID(check_text("an action's id", action.id, kMaxActionText));
        CV_TRY_VOID(check_text("an action's title", action.title, kMaxActionText));
    }
    return {};
}

// Title and body are kept because get_active answers from this record without asking the server.
struct Shown {
    uint32_t id = 0;
    std::string title;
    std::string body;
};

// The notifications this host has shown and the server has not closed, the registered action
// types and listeners. Commands run on the pools; the bus signals arrive on the main thread.
class Center : public std::enable_shared_from_this<Center> {
public:
    explicit Center(App& app) : app_(app) {}
    ~Center() {
        // bus() sets bus_ last, so without it there is nothing to unsubscribe. Unsubscribing also
        // lets GLib run the destroy callback that deletes each handler's weak_ptr.
        if (!bus_) return;
        for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    }
    Center(const Center&) = delete;
    Center& operator=(const Center&) = delete;

    // The session bus, connected on first use. The signal subscriptions are made on the main
    // thread so that their callbacks run on the main loop; they exist before the first Notify
    // call is sent, so no close of one of our notifications can be missed.
    Expected<GDBusConnection*> bus() {
        // Held through the whole connection, so that simultaneous first commands share one bus and
        // one pair of subscriptions. It is not mutex_, because this thread waits for the main
        // thread below, and a signal handler there may need mutex_. Do not call bus() on the main
        // thread: it could wait for this lock while the lock's holder waits for it.
        std::lock_guard connect_lock(connect_mutex_);
        if (bus_) return bus_.get();
        GError* raw = nullptr;
        gtk::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        gtk::GErrorPtr error(raw);
        if (!bus) return err(gtk::error_text(error.get()));
        std::weak_ptr<Center> weak = weak_from_this();
        GDBusConnection* c = bus.get();
        auto subscribed = app_.call_on_main_thread<std::vector<guint>>([c, weak] {
            auto subscribe = [&](const char* member, GDBusSignalCallback callback) {
                // Without an argument filter the signals of all notifications arrive, so the
                // handlers compare ids themselves. Each subscription owns a heap weak_ptr, freed
                // by the destroy callback; a signal delivered after Center is gone finds it
                // expired.
                return g_dbus_connection_signal_subscribe(
                    c, kBusName, kInterface, member, kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback,
                    new std::weak_ptr<Center>(weak), [](gpointer p) { delete static_cast<std::weak_ptr<Center>*>(p); });
            };
            return std::vector<guint>{subscribe("NotificationClosed", &Center::on_closed),
                                      subscribe("ActionInvoked", &Center::on_action)};
        });
        // bus_ is still unset here, so the next command tries the connection again from the start.
        if (!subscribed) return std::move(subscribed).take_error();
        subscriptions_ = std::move(subscribed).value();
        bus_ = std::move(bus);
        return bus_.get();
    }

    // Counts a Notify call in flight for as long as it lives (see record_shown).
    class Sending {
    public:
        explicit Sending(Center& center) : center_(center) {
            std::lock_guard lock(center_.mutex_);
            ++center_.in_flight_;
        }
        ~Sending() {
            std::lock_guard lock(center_.mutex_);
            // Once no call is in flight, the ids left over belong to nothing that will be
            // recorded. Kept longer, one could swallow a later notification to which the server
            // gives the same id.
            if (--center_.in_flight_ == 0) center_.closed_early_.clear();
        }
        Sending(const Sending&) = delete;
        Sending& operator=(const Sending&) = delete;

    private:
        Center& center_;
    };

    void record_shown(Shown shown) {
        std::lock_guard lock(mutex_);
        // A server that closes a notification at once may have its signal handled on the main
        // thread before the Notify reply is handled here.
        if (auto it = std::find(closed_early_.begin(), closed_early_.end(), shown.id); it != closed_early_.end()) {
            // For example, NotificationClosed for 7 is handled before the Notify reply carrying 7:
            // the handler stored 7, so it is used up here and the notification never enters the
            // list.
            closed_early_.erase(it);
            return;
        }
        // The server may hand out an id again. Dropping the older entry keeps ids unique in the
        // list and puts the newest at the back.
        std::erase_if(active_, [&](const Shown& s) { return s.id == shown.id; });
        active_.push_back(std::move(shown));
        if (active_.size() > kMaxActive) active_.pop_front();
    }

    // Removes the ids from the list; returns those that were there, in the order shown.
    std::vector<uint32_t> take_active(const std::vector<NotificationRef>& refs) {
        // Repeated ids collapse and unknown ones have no effect: with 3, 5 and 9 active, a request
        // for 9, 3, 3 and 42 returns 3 and 9 and leaves 5.
        std::unordered_set<uint32_t> wanted;
        for (const auto& ref : refs) wanted.insert(ref.id);
        std::lock_guard lock(mutex_);
        std::vector<uint32_t> taken;
        std::erase_if(active_, [&](const Shown& s) {
            if (!wanted.contains(s.id)) return false;
            taken.push_back(s.id);
            return true;
        });
        return taken;
    }

    Json active_json() {
        std::lock_guard lock(mutex_);
        Json list = Json::array();
        for (const auto& s : active_) list.push_back({{"id", s.id}, {"title", s.title}, {"body", s.body}});
        return list;
    }

    Expected<void> register_types(std::vector<ActionType> types) {
        std::lock_guard lock(mutex_);
        // Collects the ids that would be new, each once, so that replacements and repeats do not
        // use up the limit. With 255 types stored, a request naming the new id "a" twice adds one
        // and fits; "a" and "b" would make 257 and the whole request is refused with nothing
        // changed.
        std::set<std::string_view> added;
        for (const auto& t : types) {
            if (!action_types_.contains(t.id)) added.insert(t.id);
        }
        if (action_types_.size() + added.size() > kMaxActionTypes)
            return err(fmt::format("at most {} action types can be registered", kMaxActionTypes));
        // An id that is already stored gets its actions replaced, and the last of several equal
        // ids wins. Notifications already sent keep the actions they were sent with.
        for (auto& t : types) action_types_[t.id] = std::move(t.actions);
        return {};
    }

    // Returns a copy, so that show can make its bus calls without holding the lock. An unknown
    // type gives an empty list, and the notification then has no actions.
    std::vector<Action> actions_of(const std::string& type_id) {
        std::lock_guard lock(mutex_);
        auto it = action_types_.find(type_id);
        return it == action_types_.end() ? std::vector<Action>{} : it->second;
    }

    uint64_t add_action_listener() {
        std::lock_guard lock(mutex_);
        // The first listener gets 1 and moves the counter to 2, which is what listening_locked
        // tests. There is no way back: forwarding stays on for the life of Center.
        return next_listener_id_++;
    }

private:
    // The caller must hold mutex_.
    bool listening_locked() const { return next_listener_id_ > 1; }

    static void on_closed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                          gpointer data) {
        // lock() keeps Center alive until the handler returns. The type is tested before unpacking
        // because g_variant_get requires a format that matches the value.
        auto self = static_cast<std::weak_ptr<Center>*>(data)->lock();
        if (!self || !g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        std::lock_guard lock(self->mutex_);
        auto& active = self->active_;
        auto it = std::find_if(active.begin(), active.end(), [&](const Shown& s) { return s.id == id; });
        if (it != active.end()) {
            active.erase(it);
        } else if (self->in_flight_ > 0) {
            // The id may belong to a Notify whose reply is still on its way, so it is kept for
            // record_shown. With no call in flight it is an unknown notification, or one that
            // take_active already removed, and is ignored.
            self->closed_early_.push_back(id);
            if (self->closed_early_.size() > kMaxClosedEarly) self->closed_early_.pop_front();
        }
    }

    static void on_action(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                          gpointer data) {
        auto self = static_cast<std::weak_ptr<Center>*>(data)->lock();
        if (!self || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* key = nullptr;
        // "&s" borrows the string from params, so key must not be used after the handler returns.
        g_variant_get(params, "(u&s)", &id, &key);
        {
            // The lock ends with this block, before emit, so that delivering the event does not
            // hold up commands or deadlock with code that enters Center again.
            std::lock_guard lock(self->mutex_);
            if (!self->listening_locked()) return;
            const auto& active = self->active_;
            // Lets through only actions on notifications in our list; the server also signals
            // those of other programs.
            if (std::none_of(active.begin(), active.end(), [&](const Shown& s) { return s.id == id; })) return;
        }
        (void)self->app_.emit(kActionEvent, Json{{"id", id}, {"actionId", key}});
    }

    App& app_;

    // Guards bus_ and subscriptions_; the destructor reads them without it, when no other owner is
    // left.
    std::mutex connect_mutex_;
    gtk::GObjectPtr<GDBusConnection> bus_;
    std::vector<guint> subscriptions_;

    // Guards the fields below it. It is not held during bus calls.
    std::mutex mutex_;
    // Oldest first; each id appears at most once.
    std::deque<Shown> active_;
    std::deque<uint32_t> closed_early_;
    // The number of live Sending objects; closes of unknown ids are remembered while it is above
    // zero.
    int in_flight_ = 0;
    std::map<std::string, std::vector<Action>> action_types_;
    uint64_t next_listener_id_ = 1;
};

using CenterPtr = std::shared_ptr<Center>;

// Blocks the calling thread until the reply, an error or the configured timeout. A floating
// `params` is consumed by the call, also when it fails. A null `reply_type` accepts a reply of any
// type; otherwise a mismatch is an error, so callers can unpack the reply without testing it.
Expected<gtk::GVariantPtr> call(GDBusConnection* bus, const char* method, GVariant* params,
                                const GVariantType* reply_type) {
    GError* raw = nullptr;
    gtk::GVariantPtr reply(g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, method, params,
                                                       reply_type, G_DBUS_CALL_FLAGS_NONE,
                                                       static_cast<gint>(timeouts::get(timeouts::kNotificationCall).count()), nullptr,
                                                       &raw));
    gtk::GErrorPtr error(raw);
    if (!reply) return err(gtk::error_text(error.get()));
    return reply;
}

bool server_has_capability(GDBusConnection* bus, std::string_view capability) {
    auto reply = call(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
    // A server that cannot be asked counts as lacking the capability, so the notification goes out
    // without actions instead of failing.
    if (!reply) return false;
    gtk::GVariantPtr list(g_variant_get_child_value(reply->get(), 0));
    gsize n = 0;
    // g_variant_get_strv allocates just the array; the strings belong to `list`, which has to
    // outlive the loop.
    g_autofree const char** caps = g_variant_get_strv(list.get(), &n);
    for (gsize i = 0; i < n; ++i) {
        if (capability == caps[i]) return true;
    }
    return false;
}

// True when a notification server answers on the session bus.
bool server_answers(Center& center) {
    auto bus = center.bus();
    return bus && call(*bus, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"));
}

// Sends one notification and records it under the id the server returns. Actions are an extra: an
// unknown type, or a server without the "actions" capability, still gives a plain notification.
Expected<uint32_t> show(Center& center, const std::string& app_name, const Options& options) {
    auto bus = center.bus();
    if (!bus) return err("Failed to show the notification: " + bus.error());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!options.action_type_id.empty()) {
        auto list = center.actions_of(options.action_type_id);
        // The server is asked only when there are actions to send, which saves a round trip for
        // plain notifications.
        if (!list.empty() && server_has_capability(*bus, "actions")) {
            for (const auto& a : list) {
                // Actions travel as one flat list of key and label in turn: {id: "ok", title:
                // "Open"} becomes "ok", "Open".
                g_variant_builder_add(&actions, "s", a.id.c_str());
                g_variant_builder_add(&actions, "s", a.title.c_str());
            }
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Must exist before the call and live past record_shown; the end of the function destroys it
    // after both, on the error path too.
    Center::Sending sending(center);
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the expiry time to
    // the server. g_variant_new consumes both builders.
    auto reply = call(*bus, "Notify",
                      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, options.icon.c_str(),
                                    options.title.c_str(), options.body.c_str(), &actions, &hints, -1),
                      G_VARIANT_TYPE("(u)"));
    if (!reply) return err("Failed to show the notification: " + reply.error());
    guint32 id = 0;
    g_variant_get(reply->get(), "(u)", &id);
    center.record_shown(Shown{id, options.title, options.body});
    return id;
}

Expected<Json> notify(const CenterPtr& center, Invocation& inv) {
    if (inv.payload.is_bytes()) return err("command " + inv.command + " expected a JSON object of options");
    const Json* options = &inv.payload.json();
    // Accepts the options either at the top level or under "options"; a nested value that is not
    // an object is ignored and the top level is read.
    if (const Json* nested = find_member(*options, "options"); nested && nested->is_object()) options = nested;
    CV_TRY(parsed, parse_options(*options));
    CV_TRY(id, show(*center, inv.app->config().product_name, parsed));
    return Json(id);
}

Expected<Json> batch(const CenterPtr& center, Invocation& inv) {
    CV_TRY(list, arg<std::vector<Json>>(inv, "notifications"));
    if (list.size() > kMaxBatch) return err(fmt::format("a batch holds at most {} notifications", kMaxBatch));
    std::vector<Options> parsed;
    parsed.reserve(list.size());
    // Every item is checked before the first is sent, so one invalid entry refuses the batch with
    // nothing shown.
    for (const auto& item : list) {
        CV_TRY(options, parse_options(item));
        parsed.push_back(std::move(options));
    }
    Json ids = Json::array();
    // Sent one after another, so the ids match the order of the request. A failing send ends the
    // batch with an error; those sent before it stay shown and listed.
    for (const auto& options : parsed) {
        CV_TRY(id, show(*center, inv.app->config().product_name, options));
        ids.push_back(id);
    }
    return ids;
}

Expected<Json> remove_active(const CenterPtr& center, Invocation& inv) {
    CV_TRY(refs, arg<std::vector<NotificationRef>>(inv, "notifications"));
    // Only notifications from our own list are closed, so a page cannot close those of other
    // programs by guessing ids. They leave the list first, so the NotificationClosed that follows
    // finds no entry to remove.
    auto ids = center->take_active(refs);
    if (ids.empty()) return Json();
    auto bus = center->bus();
    if (!bus) return err("Failed to close the notification: " + bus.error());
    // A server answers an id that is already gone with an error; it is closed either way.
    for (uint32_t id : ids) (void)call(*bus, "CloseNotification", g_variant_new("(u)", id), nullptr);
    return Json();
}

Expected<Json> register_action_types(const CenterPtr& center, Invocation& inv) {
    CV_TRY(types, arg<std::vector<ActionType>>(inv, "types"));
    // Refuses an oversized request before looking at each type; register_types repeats the test
    // against what is already stored.
    if (types.size() > kMaxActionTypes)
        return err(fmt::format("at most {} action types can be registered", kMaxActionTypes));
    for (const auto& t : types) CV_TRY_VOID(check_action_type(t));
    CV_TRY_VOID(center->register_types(std::move(types)));
    return Json();
}

Expected<Json> register_listener(const CenterPtr& center, Invocation& inv) {
    CV_TRY(event, arg<std::string>(inv, "event"));
    if (event != kActionListenerEvent)
        return err(fmt::format("the notification event `{}` is not supported", event));
    return Json(center->add_action_listener());
}

}  // namespace

void install(ipc::PlatformCommands& commands, App& app) {
    auto center = std::make_shared<Center>(app);
    // Binds a command body to the center. The registered closures share ownership of it, which
    // keeps it alive as long as the commands are.
    auto with = [center](Expected<Json> (*body)(const CenterPtr&, Invocation&)) {
        return [center, body](Invocation& inv) { return body(center, inv); };
    };
    commands.register_body(kService, "notify", Pool::Blocking, with(notify));
    commands.register_body(kService, "show", Pool::Blocking, with(notify));
    commands.register_body(kService, "batch", Pool::Blocking, with(batch));
    commands.register_body(kService, "remove_active", Pool::Blocking, with(remove_active));
    // The commands on Pool::Caller touch memory under a short lock at most; those that wait for
    // the bus go to Pool::Blocking.
    commands.register_body(kService, "get_active", Pool::Caller, [center](Invocation&) -> Expected<Json> {
        return center->active_json();
    });
    commands.register_body(kService, "register_action_types", Pool::Caller, with(register_action_types));
    commands.register_body(kService, "register_listener", Pool::Caller, with(register_listener));

    commands.register_body(kService, "is_permission_granted", Pool::Blocking, [center](Invocation&) -> Expected<Json> {
        return Json(server_answers(*center));
    });
    for (std::string_view name : {"request_permission", "permission_state", "check_permissions"}) {
        commands.register_body(kService, name, Pool::Blocking, [center](Invocation&) -> Expected<Json> {
            return Json(server_answers(*center) ? "granted" : "denied");
        });
    }

    // This desktop has no scheduled notifications and no notification channels.
    for (std::string_view name : {"get_pending", "list_channels"}) {
        commands.register_body(kService, name, Pool::Caller, [](Invocation&) -> Expected<Json> {
            return Json::array();
        });
    }
    for (std::string_view name : {"cancel", "create_channel", "delete_channel"}) {
        commands.register_body(kService, name, Pool::Caller, [](Invocation&) -> Expected<Json> { return Json(); });
    }
}

}  // namespace corvanta::notification
