#include "shell/services/notification.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
constexpr std::size_t kMaxActionText = 1024;      // action type ids, action ids and titles
constexpr std::size_t kMaxBatch = 256;            // notifications in one batch
constexpr std::size_t kMaxActionTypes = 256;      // action types stored
constexpr std::size_t kMaxActionsPerType = 16;    // actions of one type
constexpr std::size_t kMaxActive = 1024;          // shown notifications tracked (oldest dropped)
constexpr std::size_t kMaxClosedEarly = 64;       // closes and actions seen while a Notify call was answered
constexpr int kMaxInFlight = 256;                 // Notify calls waiting for the server's answer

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

using ReplyPtr = std::shared_ptr<Reply>;
using CallDone = std::function<void(Expected<gtk::GVariantPtr>)>;

// One call to the notification server, answered on the main loop. GDBus waits for the reply
// (at most the notification time-out) without holding any thread of the host.
void call_async(GDBusConnection* bus, const char* method, GVariant* params, const GVariantType* reply_type,
                CallDone done) {
    g_dbus_connection_call(
        bus, kBusName, kObjectPath, kInterface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(timeouts::get(timeouts::kNotificationCall).count()), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallDone> done(static_cast<CallDone*>(data));
            GError* raw = nullptr;
            gtk::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            gtk::GErrorPtr error(raw);
            if (!reply) (*done)(err(gtk::error_text(error.get())));
            else (*done)(std::move(reply));
        },
        new CallDone(std::move(done)));
}

// The notifications this host has shown and the server has not closed, the registered action
// types and listeners. The bus, its signals and the calls' replies are handled on the main loop;
// get_active and the registrations read and write under the lock from any thread.
class Center : public std::enable_shared_from_this<Center> {
public:
    explicit Center(App& app) : app_(app) {}
    ~Center() {
        if (watch_) g_bus_unwatch_name(watch_);
        if (!bus_) return;
        for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    }
    Center(const Center&) = delete;
    Center& operator=(const Center&) = delete;

    App& app() { return app_; }

    // Runs `fn` with the session bus once it is connected (null and the cause when that failed).
    // Main thread. The signal subscriptions and the watch of the server's name exist before the
    // first call is sent, so no close or action of one of our notifications can be missed.
    using WithBus = std::function<void(GDBusConnection*, const std::string& error)>;
    void with_bus(WithBus fn) {
        if (bus_) return fn(bus_.get(), {});
        waiting_.push_back(std::move(fn));
        if (waiting_.size() > 1) return;  // a connection is being made
        std::weak_ptr<Center> weak = weak_from_this();
        g_bus_get(G_BUS_TYPE_SESSION, nullptr,
                  [](GObject*, GAsyncResult* result, gpointer data) {
                      std::unique_ptr<std::weak_ptr<Center>> weak(static_cast<std::weak_ptr<Center>*>(data));
                      GError* raw = nullptr;
                      gtk::GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
                      gtk::GErrorPtr error(raw);
                      if (auto self = weak->lock()) self->connected(std::move(bus), gtk::error_text(error.get()));
                  },
                  new std::weak_ptr<Center>(weak));
    }

    // Counts a Notify call in flight (see record_shown); false when too many wait already (a
    // server that does not answer must not make the host hold calls without end). Main thread.
    bool sending() {
        std::lock_guard lock(mutex_);
        if (in_flight_ >= kMaxInFlight) return false;
        ++in_flight_;
        return true;
    }

    // The Notify call's reply: the notification is listed, unless the server closed it already,
    // and actions chosen before this reply are delivered now. Main thread.
    void record_shown(Shown shown) {
        std::vector<std::string> actions;
        {
            std::lock_guard lock(mutex_);
            for (auto it = actions_early_.begin(); it != actions_early_.end();) {
                if (it->first != shown.id) {
                    ++it;
                    continue;
                }
                actions.push_back(std::move(it->second));
                it = actions_early_.erase(it);
            }
            // A server that closes a notification at once may have its signal handled before
            // the Notify reply.
            if (auto it = std::find(closed_early_.begin(), closed_early_.end(), shown.id); it != closed_early_.end()) {
                closed_early_.erase(it);
            } else {
                std::erase_if(active_, [&](const Shown& s) { return s.id == shown.id; });
                active_.push_back(shown);
                if (active_.size() > kMaxActive) active_.pop_front();
            }
            call_ended_locked();
            if (!listening_locked()) actions.clear();
        }
        for (const auto& key : actions) emit_action(shown.id, key);
    }
    void send_failed() {
        std::lock_guard lock(mutex_);
        call_ended_locked();
    }

    // A Notify call is answered: once none waits, nothing seen early can belong to one.
    void call_ended_locked() {
        if (--in_flight_ == 0) {
            closed_early_.clear();
            actions_early_.clear();
        }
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

    void emit_action(uint32_t id, const std::string& key) {
        (void)app_.emit(kActionEvent, Json{{"id", id}, {"actionId", key}});
    }

    void connected(gtk::GObjectPtr<GDBusConnection> bus, const std::string& error) {
        auto waiting = std::move(waiting_);
        waiting_.clear();
        if (bus) {
            std::weak_ptr<Center> weak = weak_from_this();
            auto data = [&weak] { return new std::weak_ptr<Center>(weak); };
            auto release = [](gpointer p) { delete static_cast<std::weak_ptr<Center>*>(p); };
            auto subscribe = [&](const char* member, GDBusSignalCallback callback) {
                return g_dbus_connection_signal_subscribe(bus.get(), kBusName, kInterface, member, kObjectPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, callback, data(), release);
            };
            subscriptions_ = {subscribe("NotificationClosed", &Center::on_closed),
                              subscribe("ActionInvoked", &Center::on_action)};
            // The notifications of a server that went away are gone with it.
            watch_ = g_bus_watch_name_on_connection(bus.get(), kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &Center::on_owner_appeared, &Center::on_owner_vanished, data(),
                                                    release);
            bus_ = std::move(bus);
        }
        for (auto& fn : waiting) fn(bus_.get(), error);
    }

    static void on_owner_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto self = static_cast<std::weak_ptr<Center>*>(data)->lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (!self->owner_.empty() && self->owner_ != owner) self->active_.clear();
        self->owner_ = owner ? owner : "";
    }

    static void on_owner_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto self = static_cast<std::weak_ptr<Center>*>(data)->lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        self->active_.clear();
        self->owner_.clear();
    }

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

    // An action for an id this host does not know yet is kept while a Notify call is in flight:
    // its reply may be handled after the signal.
    static void on_action(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                          gpointer data) {
        auto self = static_cast<std::weak_ptr<Center>*>(data)->lock();
        if (!self || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* key = nullptr;
        g_variant_get(params, "(u&s)", &id, &key);
        {
            std::lock_guard lock(self->mutex_);
            const auto& active = self->active_;
            if (std::none_of(active.begin(), active.end(), [&](const Shown& s) { return s.id == id; })) {
                if (self->in_flight_ > 0 && std::strlen(key) <= kMaxActionText) {
                    self->actions_early_.emplace_back(id, key);
                    if (self->actions_early_.size() > kMaxClosedEarly) self->actions_early_.pop_front();
                }
                return;
            }
            if (!self->listening_locked()) return;
        }
        self->emit_action(id, key);
    }

    App& app_;

    // Main thread only.
    gtk::GObjectPtr<GDBusConnection> bus_;
    std::vector<WithBus> waiting_;
    std::vector<guint> subscriptions_;
    guint watch_ = 0;

    std::mutex mutex_;
    std::string owner_;  // the unique name of the server, while it is there
    std::deque<Shown> active_;
    std::deque<uint32_t> closed_early_;
    std::deque<std::pair<uint32_t, std::string>> actions_early_;
    // The number of live Sending objects; closes of unknown ids are remembered while it is above
    // zero.
    int in_flight_ = 0;
    std::map<std::string, std::vector<Action>> action_types_;
    uint64_t next_listener_id_ = 1;
};

using CenterPtr = std::shared_ptr<Center>;

bool has_capability(const GVariant* reply, std::string_view capability) {
    gtk::GVariantPtr list(g_variant_get_child_value(const_cast<GVariant*>(reply), 0));
    gsize n = 0;
    g_autofree const char** caps = g_variant_get_strv(list.get(), &n);
    for (gsize i = 0; i < n; ++i) {
        if (capability == caps[i]) return true;
    }
    return false;
}

// Whether a notification server answers on the session bus. Main thread.
void server_answers(const CenterPtr& center, std::function<void(bool)> done) {
    center->with_bus([done = std::move(done)](GDBusConnection* bus, const std::string&) {
        if (!bus) return done(false);
        call_async(bus, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                   [done](Expected<gtk::GVariantPtr> reply) { done(bool(reply)); });
    });
}

using ShowDone = std::function<void(Expected<uint32_t>)>;

// Shows one notification; `done` gets the server's id or the error text. Main thread.
void show(const CenterPtr& center, const Options& options, ShowDone done) {
    center->with_bus([center, options, done = std::move(done)](GDBusConnection* bus, const std::string& error) {
        if (!bus) return done(err("Failed to show the notification: " + error));
        auto send = [center, options, done](GDBusConnection* bus, const std::vector<Action>& list) {
            if (!center->sending())
                return done(err(fmt::format("Failed to show the notification: {} notifications are waiting for the "
                                            "notification server already",
                                            kMaxInFlight)));
            GVariantBuilder actions;
            g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
            for (const auto& a : list) {
                g_variant_builder_add(&actions, "s", a.id.c_str());
                g_variant_builder_add(&actions, "s", a.title.c_str());
            }
            GVariantBuilder hints;
            g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
            const std::string& app_name = center->app().config().product_name;
            call_async(bus, "Notify",
                       g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, options.icon.c_str(),
                                     options.title.c_str(), options.body.c_str(), &actions, &hints, -1),
                       G_VARIANT_TYPE("(u)"), [center, options, done](Expected<gtk::GVariantPtr> reply) {
                           if (!reply) {
                               center->send_failed();
                               return done(err("Failed to show the notification: " + reply.error()));
                           }
                           guint32 id = 0;
                           g_variant_get(reply->get(), "(u)", &id);
                           center->record_shown(Shown{id, options.title, options.body});
                           done(id);
                       });
        };
        auto list = options.action_type_id.empty() ? std::vector<Action>{} : center->actions_of(options.action_type_id);
        if (list.empty()) return send(bus, {});
        // Actions are sent only to a server that shows them. The bus lives as long as the center.
        call_async(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                   [send, list, bus](Expected<gtk::GVariantPtr> reply) {
                       send(bus, reply && has_capability(reply->get(), "actions") ? list : std::vector<Action>{});
                   });
    });
}

// Closes notifications through the server; `done` once every call was answered (a server answers
// an id that is already gone with an error; it is closed either way). Main thread.
void close_all(const CenterPtr& center, std::vector<uint32_t> ids, std::function<void(const std::string& error)> done) {
    center->with_bus([ids = std::move(ids), done = std::move(done)](GDBusConnection* bus, const std::string& error) {
        if (!bus) return done(error.empty() ? "no session bus" : error);
        if (ids.empty()) return done({});
        auto left = std::make_shared<std::size_t>(ids.size());
        for (uint32_t id : ids) {
            call_async(bus, "CloseNotification", g_variant_new("(u)", id), nullptr,
                       [left, done](Expected<gtk::GVariantPtr>) {
                           if (--*left == 0) done({});
                       });
        }
    });
}

// Commands whose answer waits for the server: the body checks its arguments and starts the
// calls on the main thread, which answer `reply` as their replies arrive.
using AsyncBody = void (*)(const CenterPtr&, Invocation&, const ReplyPtr&);

// Started on the main thread (the Main pool), where the calls to the server are made.
AnsweringBody answering(CenterPtr center, AsyncBody body) {
    return [center = std::move(center), body](Invocation&& inv, Reply&& reply) {
        auto shared = std::make_shared<Reply>(std::move(reply));
        auto started = call_guarded(inv.command, [&]() -> Expected<Json> {
            body(center, inv, shared);
            return Json();
        });
        if (!started) shared->reject(started.error());
    };
}

void notify(const CenterPtr& center, Invocation& inv, const ReplyPtr& reply) {
    if (inv.payload.is_bytes()) return reply->reject("command " + inv.command + " expected a JSON object of options");
    const Json* options = &inv.payload.json();
    if (const Json* nested = find_member(*options, "options"); nested && nested->is_object()) options = nested;
    auto parsed = parse_options(*options);
    if (!parsed) return reply->reject(parsed.error());
    show(center, *parsed, [reply](Expected<uint32_t> id) {
        if (!id) reply->reject(id.error());
        else reply->resolve(Json(*id));
    });
}

// A batch is shown in order. When one fails, the batch answers that failure and closes the
// notifications it showed before, so none is left shown that the page has no id of.
struct Batch {
    std::vector<Options> list;
    std::size_t next = 0;
    Json ids = Json::array();
    std::vector<uint32_t> shown;
    ReplyPtr reply;
};

void batch_next(const CenterPtr& center, const std::shared_ptr<Batch>& b) {
    if (b->next == b->list.size()) return b->reply->resolve(b->ids);
    show(center, b->list[b->next++], [center, b](Expected<uint32_t> id) {
        if (id) {
            b->ids.push_back(*id);
            b->shown.push_back(*id);
            return batch_next(center, b);
        }
        std::string error = id.error();
        std::vector<NotificationRef> refs;
        for (uint32_t shown : b->shown) refs.push_back(NotificationRef{shown});
        close_all(center, center->take_active(refs), [b, error](const std::string&) { b->reply->reject(error); });
    });
}

void batch(const CenterPtr& center, Invocation& inv, const ReplyPtr& reply) {
    auto list = arg<std::vector<Json>>(inv, "notifications");
    if (!list) return reply->reject(list.error());
    if (list->size() > kMaxBatch) return reply->reject(fmt::format("a batch holds at most {} notifications", kMaxBatch));
    auto b = std::make_shared<Batch>();
    b->reply = reply;
    b->list.reserve(list->size());
    for (const auto& item : *list) {
        auto options = parse_options(item);
        if (!options) return reply->reject(options.error());
        b->list.push_back(std::move(options).value());
    }
    batch_next(center, b);
}

void remove_active(const CenterPtr& center, Invocation& inv, const ReplyPtr& reply) {
    auto refs = arg<std::vector<NotificationRef>>(inv, "notifications");
    if (!refs) return reply->reject(refs.error());
    auto ids = center->take_active(*refs);
    if (ids.empty()) return reply->resolve(Json());
    close_all(center, std::move(ids), [reply](const std::string& error) {
        if (!error.empty()) reply->reject("Failed to close the notification: " + error);
        else reply->resolve(Json());
    });
}

void permission_granted(const CenterPtr& center, Invocation&, const ReplyPtr& reply) {
    server_answers(center, [reply](bool answers) { reply->resolve(Json(answers)); });
}

void permission_state(const CenterPtr& center, Invocation&, const ReplyPtr& reply) {
    server_answers(center, [reply](bool answers) { reply->resolve(Json(answers ? "granted" : "denied")); });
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
    auto with = [center](Expected<Json> (*body)(const CenterPtr&, Invocation&)) {
        return [center, body](Invocation& inv) { return body(center, inv); };
    };
    commands.register_answering(kService, "notify", Pool::Main, answering(center, notify));
    commands.register_answering(kService, "show", Pool::Main, answering(center, notify));
    commands.register_answering(kService, "batch", Pool::Main, answering(center, batch));
    commands.register_answering(kService, "remove_active", Pool::Main, answering(center, remove_active));
    commands.register_body(kService, "get_active", Pool::Caller, [center](Invocation&) -> Expected<Json> {
        return center->active_json();
    });
    commands.register_body(kService, "register_action_types", Pool::Caller, with(register_action_types));
    commands.register_body(kService, "register_listener", Pool::Caller, with(register_listener));

    commands.register_answering(kService, "is_permission_granted", Pool::Main, answering(center, permission_granted));
    for (std::string_view name : {"request_permission", "permission_state", "check_permissions"})
        commands.register_answering(kService, name, Pool::Main, answering(center, permission_state));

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
