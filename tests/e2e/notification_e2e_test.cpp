// Desktop notifications in the real host, against a fake notification server on the test bus
// and with no server at all: ids, the active list as the server closes notifications, actions
// and their event, permissions, the documented no-op commands and the refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "tests/e2e/host_test.hpp"
#include "util/gobject.hpp"
#include "tests/fakes/notification_fake.hpp"

namespace corvanta::e2e {
namespace {

using capture_fakes::FakeNotificationServer;

// Drives the host's notification commands from the page side and compares what the page gets back
// with what a fake notification server recorded. The tests that need a server start the fake
// before the host, then call commands through invoke and read the other side with shown() and
// close_requests(). The helper value() is for calls expected to succeed, and active_ids() reads
// the host's own list. Signals from the server are handled some time after they are sent, so the
// tests poll that list or wait for an event. The first notification shown through a fresh fake
// gets id 41, which the expected ids build on.
class Notifications : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // A skip inside the base SetUp only returns from that function, so it has to be looked up
        // here before this one goes on.
        if (IsSkipped()) return;
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    }
    // A refused call is recorded as a non-fatal failure that names the command, and its value is
    // still returned, so the test carries on. The arguments are JavaScript source, not JSON: keys
    // stand unquoted and strings take single quotes.
    Json value(const std::string& command, const std::string& args_js = "{}") {
        auto r = invoke(command, args_js);
        EXPECT_TRUE(r.ok) << command << ": " << r.error << " " << r.value.dump();
        return r.value;
    }
    std::vector<uint32_t> active_ids() {
        std::vector<uint32_t> ids;
        // The loop keeps the temporary returned by value() alive until it ends. Looping over a
        // member of that temporary would not do so in older language standards.
        for (const auto& n : value("plugin:notification|get_active")) ids.push_back(n["id"].get<uint32_t>());
        return ids;
    }
};

TEST_F(Notifications, ShownNotificationsAreListedUntilTheServerClosesThem) {
    FakeNotificationServer fake;
    // The skip returns from the test body, so the host is not started when the name is taken.
    if (!fake.start()) GTEST_SKIP() << "another notification server owns the name";
    start();

    // Options may be nested under `options` or given flat, as in the next call. Ids are handed out
    // in order, so these calls take 41 and 42, and the batch answers with a list of its two, 43
    // and 44.
    EXPECT_EQ(value("plugin:notification|notify", "{options: {title: 'Meeting', body: 'starts now'}}"), 41);
    EXPECT_EQ(value("plugin:notification|show", "{title: 'Second'}"), 42);
    EXPECT_EQ(value("plugin:notification|batch", "{notifications: [{title: 'a'}, {title: 'b', body: 'c'}]}").dump(),
              "[43,44]");
    // The batch reaches the server as two separate notifications after the first two, so index 3
    // is its second entry, 'b'.
    auto shown = fake.shown();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].app, "Nuvik");
    EXPECT_EQ(shown[0].summary, "Meeting");
    EXPECT_EQ(shown[0].body, "starts now");
    EXPECT_EQ(shown[0].icon, "");
    EXPECT_TRUE(shown[0].actions.empty());
    EXPECT_EQ(shown[3].summary, "b");
    // Compared as text, so the order of the keys and the order of showing are part of the
    // expectation. A notification without a body is listed with an empty string, not without the
    // key.
    EXPECT_EQ(value("plugin:notification|get_active").dump(),
              R"([{"id":41,"title":"Meeting","body":"starts now"},{"id":42,"title":"Second","body":""},)"
              R"({"id":43,"title":"a","body":""},{"id":44,"title":"b","body":"c"}])");

    // The server lets one expire; closes of other programs' notifications change nothing.
    ASSERT_TRUE(fake.send_closed(7, 2));
    // The close of 7 was sent first, so a list that lacks just 42 also shows that the foreign
    // close removed nothing. Reason 1 means expired in the desktop notification specification.
    ASSERT_TRUE(fake.send_closed(42, 1));
    EXPECT_TRUE(eventually([&] { return active_ids() == std::vector<uint32_t>{41, 43, 44}; }, 30s));

    // remove_active closes ours through the server and skips ids that are not ours.
    EXPECT_TRUE(value("plugin:notification|remove_active", "{notifications: [{id: 41}, {id: 43}, {id: 999}]}")
                    .is_null());
    // Id 999 was not handed out to this host, so no close request for it may reach the server.
    EXPECT_EQ(fake.close_requests(), (std::vector<uint32_t>{41, 43}));
    // Read once without waiting: both ids must be off the list by the time remove_active has
    // answered.
    EXPECT_EQ(active_ids(), std::vector<uint32_t>{44});

    // A server that closes a notification as soon as it shows it (a do-not-disturb mode): the
    // close may be seen before the reply, and the notification must not stay listed.
    fake.set_close_at_once(true);
    // Each call still succeeds and gets its own id, 45 to 49, although the notification is closed
    // at once. Five rounds give the signal and the reply several chances to arrive in either
    // order.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(value("plugin:notification|notify", "{title: 'quiet'}"), 45 + i);
    // 44 was shown before the mode was switched on, so it is the one that remains.
    EXPECT_TRUE(eventually([&] { return active_ids() == std::vector<uint32_t>{44}; }, 30s));

    // The server answers, so the permission is granted.
    EXPECT_EQ(value("plugin:notification|is_permission_granted"), true);
    for (const char* name : {"permission_state", "check_permissions", "request_permission"}) {
        EXPECT_EQ(value(std::string("plugin:notification|") + name), "granted") << name;
    }
}

TEST_F(Notifications, ActionsOfARegisteredTypeReachTheListeningPage) {
    FakeNotificationServer fake;
    if (!fake.start()) GTEST_SKIP() << "another notification server owns the name";
    start();
    EXPECT_TRUE(value("plugin:notification|register_action_types",
                      "{types: [{id: 'meeting', actions: [{id: 'join', title: 'Join'}, "
                      "{id: 'later', title: 'Later', destructive: true}]}, {id: 'empty', actions: []}]}")
                    .is_null());
    // `actions` is the flat list the server receives, id and title in turn, so the two actions of
    // 'meeting' make four strings. The list is empty for an unknown type, a type without actions,
    // no type, and a server that lacks the "actions" capability.
    struct Case {
        const char* options;
        std::vector<std::string> capabilities;
        std::vector<std::string> actions;
    } cases[] = {
        {"{title: 'Standup', actionTypeId: 'meeting'}", {"body", "actions"}, {"join", "Join", "later", "Later"}},
        {"{title: 'Unknown type', actionTypeId: 'other'}", {"body", "actions"}, {}},
        {"{title: 'No actions', actionTypeId: 'empty'}", {"body", "actions"}, {}},
        {"{title: 'No type'}", {"body", "actions"}, {}},
        {"{title: 'Server without actions', actionTypeId: 'meeting'}", {"body"}, {}},
    };
    for (const auto& c : cases) {
        // The capabilities change while the host runs. The last case uses the same type as the
        // first but expects no actions, so it fails if the host goes on using an earlier answer.
        fake.set_capabilities(c.capabilities);
        // Counting first makes certain that back() below is this case's notification and not one
        // left from the case before.
        auto before = fake.shown().size();
        ASSERT_TRUE(invoke("plugin:notification|notify", c.options).ok) << c.options;
        auto shown = fake.shown();
        ASSERT_EQ(shown.size(), before + 1) << c.options;
        EXPECT_EQ(shown.back().actions, c.actions) << c.options;
    }
    // The last case left the server without "actions"; unless they are restored, the next
    // notification would carry none.
    fake.set_capabilities({"body", "actions"});
    // Replacing a type changes the actions of later notifications.
    ASSERT_TRUE(invoke("plugin:notification|register_action_types",
                       "{types: [{id: 'meeting', actions: [{id: 'open', title: 'Open'}]}]}")
                    .ok);
    uint32_t ours = value("plugin:notification|notify", "{title: 'Review', actionTypeId: 'meeting'}").get<uint32_t>();
    EXPECT_EQ(fake.shown().back().actions, (std::vector<std::string>{"open", "Open"}));
    uint32_t marker = value("plugin:notification|notify", "{title: 'marker'}").get<uint32_t>();

    // The page listens before any action is sent, so an event emitted too early would be recorded
    // and would spoil the count at the end.
    ASSERT_TRUE(server.eval("main", "await harness.listen('notification://action'); return true;").ok);
    // Without a registered listener an action emits nothing. The marker's close, sent after it,
    // shows when the host has handled the action signal.
    ASSERT_TRUE(fake.send_action(ours, "early"));
    ASSERT_TRUE(fake.send_closed(marker, 2));
    ASSERT_TRUE(eventually([&] {
        auto ids = active_ids();
        return std::find(ids.begin(), ids.end(), marker) == ids.end();
    }, 30s));

    // Registering the same event twice gives two different ids, yet the count below still expects
    // one event for one action.
    auto first = value("plugin:notification|register_listener", "{event: 'actionPerformed'}");
    auto second = value("plugin:notification|register_listener", "{event: 'actionPerformed'}");
    ASSERT_TRUE(first.is_number_integer()) << first.dump();
    ASSERT_TRUE(second.is_number_integer()) << second.dump();
    EXPECT_NE(first, second);
    // An action on another program's notification is not ours to report.
    ASSERT_TRUE(fake.send_action(9999, "foreign"));
    ASSERT_TRUE(fake.send_action(ours, "open"));
    // The foreign action was sent before ours, so if it were reported, its event would come first
    // and the payload check would fail.
    auto ev = server.wait_event("main", "notification://action", 30s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload.dump(), R"({"id":)" + std::to_string(ours) + R"(,"actionId":"open"})");
    EXPECT_EQ(server.events("main", "notification://action").size(), 1u);
}

// Needs a bus on which no notification server answers; no fake is started here.
TEST_F(Notifications, WithoutAServerPermissionIsDeniedAndShowingFails) {
    start();
    EXPECT_EQ(value("plugin:notification|is_permission_granted"), false);
    for (const char* name : {"permission_state", "check_permissions", "request_permission"}) {
        EXPECT_EQ(value(std::string("plugin:notification|") + name), "denied") << name;
    }
    // One argument object serves both calls: notify takes the title, batch takes the list.
    for (const char* call : {"notify", "batch"}) {
        auto r = invoke(std::string("plugin:notification|") + call,
                        "{title: 'x', notifications: [{title: 'x'}]}");
        EXPECT_FALSE(r.ok) << call;
        // Searching backwards from position 0 can match only at the start, so this checks a prefix
        // and leaves the rest of the text open.
        EXPECT_EQ(r.value.get<std::string>().rfind("Failed to show the notification: ", 0), 0u) << r.value.dump();
    }
    // A failed showing must leave nothing in the list, and removing an id that is not ours
    // succeeds even with no server to ask.
    EXPECT_EQ(value("plugin:notification|get_active").dump(), "[]");
    EXPECT_TRUE(value("plugin:notification|remove_active", "{notifications: [{id: 1}]}").is_null());
}

// A server that takes Notify calls and never answers them: the calls wait on the bus, not on a
// thread of the host, so other commands (here one of the blocking pool, which has 64 threads)
// answer while the notifications are pending. At most 256 wait at once; more are refused.
TEST_F(Notifications, AServerThatNeverAnswersHoldsNoThreadOfTheHost) {
    FakeNotificationServer fake;
    if (!fake.start()) GTEST_SKIP() << "another notification server owns the name";
    fake.set_hang(true);
    start({"CORVANTA_NOTIFICATION_TIMEOUT_MS=600000"});
    ASSERT_TRUE(server.eval("main", R"JS(
        window.settled = [];
        for (let i = 0; i < 270; ++i)
            ipc.invoke('plugin:notification|notify', {title: 'n' + i}).then(v => settled.push('ok ' + v),
                                                                             e => settled.push(String(e)));
        return true;)JS").ok);
    ASSERT_TRUE(eventually([&] { return fake.hung() == 256; }, 30s)) << fake.hung() << " calls reached the server";
    auto bounds = invoke("get_window_bounds");
    EXPECT_TRUE(bounds.ok) << bounds.error;
    EXPECT_TRUE(bounds.value.contains("width")) << bounds.value.dump();
    EXPECT_EQ(value("plugin:notification|get_active").dump(), "[]");
    ASSERT_TRUE(eventually([&] { return server.eval("main", "return settled.length;").value == 14; }, 30s));
    for (const auto& t : server.eval("main", "return settled;").value)
        EXPECT_EQ(t, "Failed to show the notification: 256 notifications are waiting for the notification server "
                     "already");
    EXPECT_EQ(fake.hung(), 256u);
    // The server goes: every pending call fails with the bus's error.
    fake.stop();
    ASSERT_TRUE(eventually([&] { return server.eval("main", "return settled.length;").value == 270; }, 60s));
    for (const auto& t : server.eval("main", "return settled;").value)
        EXPECT_EQ(t.get<std::string>().rfind("Failed to show the notification: ", 0), 0u) << t.dump();
    // The host shows notifications again once a server answers.
    FakeNotificationServer next;
    ASSERT_TRUE(next.start());
    EXPECT_EQ(value("plugin:notification|notify", "{title: 'after'}"), 41);
}

// A server that signals an action right after its Notify reply: every action reaches the page,
// also when the signal is handled before the reply.
TEST_F(Notifications, AnActionSignalledAtOnceIsNeverLost) {
    FakeNotificationServer fake;
    if (!fake.start()) GTEST_SKIP() << "another notification server owns the name";
    fake.set_action_at_once("open");
    start();
    ASSERT_TRUE(server.eval("main", "await harness.listen('notification://action'); return true;").ok);
    ASSERT_TRUE(value("plugin:notification|register_listener", "{event: 'actionPerformed'}").is_number_integer());
    auto ids = server.eval("main", R"JS(
        return await Promise.all(Array.from({length: 50},
            (_, i) => ipc.invoke('plugin:notification|notify', {title: 'n' + i})));)JS");
    ASSERT_TRUE(ids.ok) << ids.error;
    ASSERT_EQ(ids.value.size(), 50u);
    ASSERT_TRUE(eventually([&] { return server.events("main", "notification://action").size() >= 50; }, 30s))
        << server.events("main", "notification://action").size() << " of 50 actions arrived";
    std::set<uint32_t> shown, acted;
    for (const auto& id : ids.value) shown.insert(id.get<uint32_t>());
    for (const auto& ev : server.events("main", "notification://action")) {
        EXPECT_EQ(ev.payload["actionId"], "open");
        acted.insert(ev.payload["id"].get<uint32_t>());
    }
    EXPECT_EQ(acted, shown);
}

// A batch that fails part-way answers the failure and closes what it had shown.
TEST_F(Notifications, AFailedBatchClosesTheNotificationsItShowed) {
    FakeNotificationServer fake;
    if (!fake.start()) GTEST_SKIP() << "another notification server owns the name";
    fake.set_refused_summary("refused");
    start();
    auto r = invoke("plugin:notification|batch",
                    "{notifications: [{title: 'a'}, {title: 'b'}, {title: 'refused'}, {title: 'd'}]}");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("Failed to show the notification: ", 0), 0u) << r.value.dump();
    EXPECT_NE(r.value.get<std::string>().find("refused by the test"), std::string::npos) << r.value.dump();
    EXPECT_EQ(fake.shown().size(), 2u) << "the batch went on after its failure";
    EXPECT_EQ(fake.close_requests(), (std::vector<uint32_t>{41, 42}));
    EXPECT_EQ(value("plugin:notification|get_active").dump(), "[]");
    // A whole batch still answers its ids.
    EXPECT_EQ(value("plugin:notification|batch", "{notifications: [{title: 'e'}]}").dump(), "[43]");
}

// dunst, the desktop's notification server, started by the test on the test bus.
class Dunst {
public:
    Dunst() {
        const char* argv[] = {"dunst", "-config", "/dev/null", nullptr};
        if (posix_spawnp(&pid_, "dunst", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    ~Dunst() { kill(); }
    Dunst(const Dunst&) = delete;
    Dunst& operator=(const Dunst&) = delete;
    bool running() const { return pid_ > 0; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

bool notification_server_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The host follows the owner of the notification server's name: when dunst is killed, what it
// showed leaves the active list; a dunst started again is used as the new server.
TEST_F(Notifications, TheNotificationsOfAServerThatWentAwayAreNoLongerActive) {
    if (notification_server_present()) GTEST_SKIP() << "another notification server owns the name";
    start();
    for (int round = 0; round < 2; ++round) {
        Dunst dunst;
        ASSERT_TRUE(dunst.running()) << "dunst could not be started";
        ASSERT_TRUE(eventually(notification_server_present, 30s)) << "dunst did not take the name";
        auto id = value("plugin:notification|notify", "{title: 'round " + std::to_string(round) + "'}");
        ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
        EXPECT_EQ(active_ids(), std::vector<uint32_t>{id.get<uint32_t>()}) << "round " << round;
        dunst.kill();
        EXPECT_TRUE(eventually([&] { return active_ids().empty(); }, 30s)) << "round " << round;
        ASSERT_TRUE(eventually([] { return !notification_server_present(); }, 30s));
    }
}

// Commands that have nothing to do on this desktop resolve as documented, and every malformed or
// oversized request is refused with its text while the host keeps answering.
TEST_F(Notifications, NoOpCommandsResolveAndBadRequestsAreRefused) {
    FakeNotificationServer fake;
    if (!fake.start()) GTEST_SKIP() << "another notification server owns the name";
    start();
    // `result` is the value as JSON text, which keeps an empty list apart from null.
    struct NoOp {
        const char* command;
        const char* args;
        const char* result;
    } no_ops[] = {
        {"plugin:notification|get_pending", "{}", "[]"},
        {"plugin:notification|cancel", "{notifications: [1]}", "null"},
        {"plugin:notification|list_channels", "{}", "[]"},
        {"plugin:notification|create_channel", "{id: 'c', name: 'Channel'}", "null"},
        {"plugin:notification|delete_channel", "{id: 'c'}", "null"},
        {"plugin:app|register_listener", "{event: 'appResumed', handler: '__CHANNEL__:1'}", "null"},
        {"plugin:app|remove_listener", "{event: 'appResumed', channelId: 1}", "null"},
    };
    for (const auto& c : no_ops) {
        auto r = invoke(c.command, c.args);
        EXPECT_TRUE(r.ok) << c.command << ": " << r.value.dump();
        EXPECT_EQ(r.value.dump(), c.result) << c.command;
    }

    std::string long_title(64 * 1024 + 3, 't');  // a quoted literal of 64 KiB + 1 letters
    // The string has 65539 characters; turning the first and last into quotes leaves 65537
    // letters, one over the limit of 65536.
    long_title.front() = long_title.back() = '\'';
    // `command` lacks the plugin prefix, which the loop adds. `text` is the whole message and is
    // compared for equality, so any change of wording in the host shows up here.
    struct Refusal {
        std::string command;
        std::string args;
        std::string text;
    } refusals[] = {
        {"notify", "{body: 'no title'}", "a notification needs a title"},
        {"notify", "{options: {title: ''}}", "a notification needs a title"},
        {"notify", "{title: " + long_title + "}", "a notification's title is longer than 65536 bytes"},
        {"notify", "{title: 'x', body: 'a\\u0000b'}", "a notification's body contains a NUL character"},
        {"notify", "new Uint8Array([1, 2])", "command plugin:notification|notify expected a JSON object of options"},
        {"batch", "{}",
         "invalid args `notifications` for command `plugin:notification|batch`: command "
         "plugin:notification|batch missing required key notifications"},
        {"batch", "{notifications: Array.from({length: 257}, () => ({title: 'n'}))}",
         "a batch holds at most 256 notifications"},
        {"batch", "{notifications: [{title: 'fine'}, {body: 'no title'}]}", "a notification needs a title"},
        {"batch", "{notifications: ['text']}", "a notification's options must be an object"},
        {"remove_active", "{notifications: [{id: -1}]}",
         "invalid args `notifications` for command `plugin:notification|remove_active`: invalid value: integer "
         "`-1`, expected u32"},
        {"register_action_types", "{types: [{id: 't', actions: [{id: 'a'}]}]}",
         "invalid args `types` for command `plugin:notification|register_action_types`: missing field `title`"},
        {"register_action_types",
         "{types: [{id: 't', actions: Array.from({length: 17}, (_, i) => ({id: 'a' + i, title: 'A'}))}]}",
         "an action type has at most 16 actions"},
        {"register_action_types", "{types: Array.from({length: 257}, (_, i) => ({id: 't' + i, actions: []}))}",
         "at most 256 action types can be registered"},
        {"register_listener", "{event: 'notification'}", "the notification event `notification` is not supported"},
        {"register_listener", "{}",
         "invalid args `event` for command `plugin:notification|register_listener`: command "
         "plugin:notification|register_listener missing required key event"},
    };
    for (const auto& c : refusals) {
        auto r = invoke("plugin:notification|" + c.command, c.args);
        // The arguments are cut to 80 characters in the message, or the long title would fill the
        // log.
        EXPECT_FALSE(r.ok) << c.command << " " << c.args.substr(0, 80);
        EXPECT_EQ(r.value, c.text) << c.command << " " << c.args.substr(0, 80);
    }
    // The bound holds for the types stored: a type registered again takes no new place.
    auto types = [](int from, int to) {
        // The upper end is left out: types(240, 260) makes 20 types, t240 to t259.
        return "{types: Array.from({length: " + std::to_string(to - from) + "}, (_, i) => ({id: 't' + (i + " +
               std::to_string(from) + "), actions: []}))}";
    };
    EXPECT_TRUE(invoke("plugin:notification|register_action_types", types(0, 250)).ok);
    // 250 types are stored. Of these 20, t240 to t249 are known and t250 to t259 are new, which
    // would make 260.
    auto over = invoke("plugin:notification|register_action_types", types(240, 260));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.value, "at most 256 action types can be registered");
    // t0 to t255 are 250 known types and six new ones, which fills the bound exactly. The call
    // would be refused if known types were counted twice, or if an earlier refusal had left an id
    // such as 't' or 't256' stored.
    EXPECT_TRUE(invoke("plugin:notification|register_action_types", types(0, 256)).ok);

    // Nothing reached the server, and the host still shows notifications.
    EXPECT_TRUE(fake.shown().empty());
    // 41 is the fake's first id, so no refused call used one up, not even the batch whose first
    // entry was fine.
    EXPECT_EQ(value("plugin:notification|notify", "{title: 'still here'}"), 41);
}

// The test bus starts nothing by D-Bus activation: a notification server (or a portal, a tray
// host) installed on the machine would otherwise be started by the first call to its name and
// change what these tests see. Only the bus itself is activatable.
TEST(TestBus, ActivatesNoInstalledService) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    GError* error = nullptr;
    glib::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    std::unique_ptr<GError, decltype(&g_error_free)> failure(nullptr, &g_error_free);
    auto why = [&] {
        failure.reset(error);
        error = nullptr;
        return failure ? std::string(failure->message) : std::string("no error text");
    };
    ASSERT_TRUE(bus) << why();
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  &error);
    ASSERT_TRUE(reply) << why();
    std::vector<std::string> names;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    EXPECT_EQ(names, std::vector<std::string>{"org.freedesktop.DBus"})
        << "the test bus activates installed services: start it with .ci/test-bus.conf";
}

}  // namespace
}  // namespace corvanta::e2e
