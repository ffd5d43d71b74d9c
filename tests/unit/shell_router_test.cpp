// The IPC router without WebKit: order of checks, the invoke key, origins, the permission gate,
// the size cap, payload decoding and the one answer per call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "config/permissions.hpp"
#include "shell/ipc/router.hpp"
#include "shell/core/log.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "tests/support/file_text.hpp"

namespace corvanta::ipc {
namespace {

using namespace std::chrono_literals;

// Drives a Router in-process with hand-built requests and checks what comes back. A test gets a
// router from make(), takes a well-formed local call from request(), changes the one thing it is
// about and sends it with call(), which waits on an Answers because the answer may come from
// another thread. The command handler echoes what it was given, so the response body shows how the
// call was decoded, and it also copies the invocation into seen. seen.m must not be held across a
// call, as the handler takes it too. Platform bodies are looked up at call time, but refusal_clock
// is read inside make() and has to be set before it.
constexpr const char* kKey = "0123456789abcdefghij";
// Has no trailing slash, as an Origin header has none; make(), request() and the table builder
// append "/" where a page URL is wanted.
constexpr const char* kOrigin = "http://localhost:1420";

// Collects the answers of one call; counts them, since there must be exactly one.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Response> got;
    // The returned callback points back at this object, so the Answers must stay alive until the
    // router has answered. Notifying under the lock keeps wait() from returning, and its caller
    // from destroying the condition variable, while notify_all is still running.
    Respond respond() {
        return [this](Response r) {
            std::lock_guard lock(m);
            got.push_back(std::move(r));
            cv.notify_all();
        };
    }
    // Gives up after five seconds and then returns status 0, which no test expects from a router,
    // so a lost answer shows up as a failed comparison instead of a hang. The answer is copied and
    // stays in got, where call() counts it afterwards.
    Response wait() {
        std::unique_lock lock(m);
        cv.wait_for(lock, 5s, [&] { return !got.empty(); });
        return got.empty() ? Response{0, "", ""} : got.front();
    }
};

// Invocations that got as far as the echo in make()'s handler, in order of arrival. The mutex is
// needed because handlers can run on several threads at once.
struct Seen {
    std::mutex m;
    std::vector<Invocation> calls;
};

class RouterTest : public ::testing::Test {
protected:
    // A constructor cannot use ASSERT, so a failed build is recorded as a failure and permissions
    // stays null; a router made from null tables refuses its calls.
    RouterTest() {
        auto tables = build_permission_tables(std::string(kOrigin) + "/");
        EXPECT_TRUE(tables.ok());
        permissions = tables ? *tables : nullptr;
    }

    // The handler and the platform lookup capture the fixture, so the router must not outlive it;
    // the tests keep routers as locals. The small caps some tests pass bring size limits within
    // reach of bodies a few bytes long.
    Router make(std::shared_ptr<const PermissionTables> tables, std::size_t cap = kMaxBodyBytes,
                std::size_t inline_bytes = std::size_t{1} << 20, EntryLookup command_lookup = nullptr) {
        RouterOptions o;
        o.invoke_key = kKey;
        o.interface_origin = std::string(kOrigin) + "/";
        o.permissions = std::move(tables);
        o.max_body_bytes = cap;
        o.inline_decode_bytes = inline_bytes;
        // Taken over at this point: a test that wants its own clock has to assign refusal_clock
        // before calling make().
        o.refusal_log_clock = refusal_clock;
        o.command_handler = [this](Invocation&& inv, Reply&& reply) {
            // Returning false says that the name is unknown, which callers see as "Command
            // unknown_cmd not found". This and the next two names leave before the recording step,
            // so they never appear in seen.
            if (inv.command == "unknown_cmd") return false;
            if (inv.command == "throws") throw std::runtime_error("boom");
            if (inv.command == "drops") {
                // Moves the reply into a local that dies on return, so the command claims success
                // without having answered. The router still owes the caller one answer.
                Reply dropped = std::move(reply);
                return true;
            }
            {
                std::lock_guard lock(seen.m);
                // Stores a copy, since the echo below still reads the payload from inv.
                seen.calls.push_back(inv);
            }
            // The tests compare the whole body as text, so the order of these assignments matters:
            // the expected strings list command, window, bytes, payload in this order. Bytes are
            // echoed as their count, so a body of three bytes gives "payload":3.
            Json echo = Json::object();
            echo["command"] = inv.command;
            echo["window"] = inv.window_label;
            echo["bytes"] = inv.payload.is_bytes();
            echo["payload"] = inv.payload.is_bytes() ? Json(inv.payload.bytes().size()) : inv.payload.json();
            reply.resolve(echo);
            return true;
        };
        // Asks the table at the time of each call, so a test may register a body after the router
        // was made.
        o.platform_lookup = [this](std::string_view name) { return platform_handlers.find(name); };
        o.command_lookup = std::move(command_lookup);
        return Router(std::move(o));
    }

    static Request request(std::string command, std::string body = "{}", std::string window = "main") {
        Request r;
        r.method = "POST";
        r.uri = "ipc://localhost/" + command;
        r.headers = {{"Content-Type", "application/json"}, {"X-Invoke-Key", kKey}, {"Origin", kOrigin}};
        r.body = Bytes(body.begin(), body.end());
        r.window_label = std::move(window);
        r.webview_uri = std::string(kOrigin) + "/";
        return r;
    }

    // Replaces the header, or only removes it when value is nullopt; an empty string leaves the
    // header present but empty, which the router treats differently for the invoke key. The name
    // is matched by exact case, so it has to be spelled as in request().
    static void set_header(Request& r, const std::string& name, std::optional<std::string> value) {
        std::erase_if(r.headers, [&](const Header& h) { return h.name == name; });
        if (value) r.headers.push_back({name, *value});
    }

    // Sends one request and returns its first answer. The short sleep leaves time for a wrongly
    // sent second answer to arrive before the count is checked; with no answer at all the count is
    // 0 and the check fails as well.
    Response call(const Router& router, Request r) {
        Answers a;
        router.handle(std::move(r), a.respond());
        Response first = a.wait();
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(a.m);
        EXPECT_EQ(a.got.size(), 1u) << "every call is answered exactly once";
        return first;
    }

    // Refusals and rejections can be JSON strings; this strips the quotes and escapes so that they
    // compare with plain text. A body that is not a JSON string comes back unchanged.
    static std::string text(const Response& r) {
        auto j = parse_json(r.body);
        return j && j->is_string() ? j->get<std::string>() : r.body;
    }

    std::shared_ptr<const PermissionTables> permissions;
    ipc::PlatformCommands platform_handlers;
    Seen seen;
    RefusalThrottle::Clock refusal_clock;  // empty: the steady clock
};

TEST(InvokeKey, ComparesWholeKeys) {
    EXPECT_TRUE(invoke_key_matches(kKey, kKey));
    EXPECT_FALSE(invoke_key_matches(kKey, "0123456789abcdefghiJ"));  // last byte
    EXPECT_FALSE(invoke_key_matches(kKey, "x123456789abcdefghij"));  // first byte
    EXPECT_FALSE(invoke_key_matches(kKey, "0123456789abcdefghi"));   // shorter
    EXPECT_FALSE(invoke_key_matches(kKey, "0123456789abcdefghijk"));  // longer
    EXPECT_FALSE(invoke_key_matches(kKey, ""));
    EXPECT_FALSE(invoke_key_matches("", ""));  // no key configured: nothing matches
}

// Scheme and host are compared without case, and a query or fragment is cut off. The decoded name
// is not trimmed: "login%20" gives "login " with its space, a different name from "login". An
// empty path or another host gives no command.
TEST(CommandUrl, DecodesTheCommandName) {
    struct Case {
        const char* uri;
        std::optional<std::string> command;
    } cases[] = {
        {"ipc://localhost/get_update_status", "get_update_status"},
        {"ipc://localhost/plugin%3Aevent%7Clisten", "plugin:event|listen"},
        {"ipc://localhost/login%20", "login "},
        {"IPC://LOCALHOST/login", "login"},
        {"ipc://localhost/login?x=1", "login"},
        {"ipc://localhost/login#frag", "login"},
        {"ipc://localhost/", std::nullopt},
        {"ipc://other/login", std::nullopt},
        {"http://localhost/login", std::nullopt},
        {"ipc://localhost", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(command_from_uri(c.uri), c.command) << c.uri;
}

// Case is folded and a scheme's default port is dropped, so http on port 80 and http without a
// port give the same text. What cannot be parsed gives an empty string.
TEST(OriginText, SerialisesSchemeHostAndPort) {
    EXPECT_EQ(origin_text("http://localhost:1420/"), "http://localhost:1420");
    EXPECT_EQ(origin_text("HTTP://LocalHost:1420/index.html?x#y"), "http://localhost:1420");
    EXPECT_EQ(origin_text("http://localhost:80/"), "http://localhost");
    EXPECT_EQ(origin_text("https://a.example/"), "https://a.example");
    EXPECT_EQ(origin_text("not a url"), "");
}

TEST_F(RouterTest, AcceptedCallReachesTheHandlerWithTheCallersWindow) {
    auto router = make(permissions);
    auto r = call(router, request("get_update_status", R"({"a":1})"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.allow_origin, kOrigin);
    EXPECT_EQ(r.body, R"({"command":"get_update_status","window":"main","bytes":false,"payload":{"a":1}})");
}

TEST_F(RouterTest, InvokeKeyIsCheckedBeforeEverythingElse) {
    auto router = make(permissions);
    // An absent header and an empty one are told apart: nullopt expects the missing-key text, ""
    // the wrong-key text. The last case shows that a trailing space is not trimmed before
    // comparing.
    struct Case {
        std::optional<std::string> key;
        std::string_view text;
    } cases[] = {
        {std::nullopt, kMissingKey},
        {"", kWrongKey},
        {"0123456789abcdefghiX", kWrongKey},
        {std::string(kKey) + " ", kWrongKey},
    };
    for (const auto& c : cases) {
        // Even an unknown webview, a remote origin and an unknown name: the key answers first.
        auto req = request("no_such_command", "{}", "main");
        // Each of these changes would earn a refusal with another text, so seeing the key's text
        // proves that the key was looked at first.
        req.window_label.reset();
        set_header(req, "Origin", "https://evil.example");
        set_header(req, "X-Invoke-Key", c.key);
        auto r = call(router, std::move(req));
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(text(r), c.text);
        // Refusals reflect the caller's Origin, so that the page can read them.
        EXPECT_EQ(r.allow_origin, "https://evil.example");
    }
    // The echo handler would have recorded a call that got through, so an empty list shows that
    // none of them reached a command.
    std::lock_guard lock(seen.m);
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(RouterTest, HeaderNamesAreCaseInsensitive) {
    auto router = make(permissions);
    auto req = request("get_update_status");
    req.headers = {{"x-invoke-key", kKey}, {"origin", kOrigin}, {"content-type", "application/json"}};
    EXPECT_EQ(call(router, std::move(req)).status, 200);
}

TEST_F(RouterTest, MethodUrlAndWebviewAreRequired) {
    auto router = make(permissions);
    auto get = request("get_update_status");
    get.method = "GET";
    EXPECT_EQ(text(call(router, std::move(get))), kNotPost);
    // With an empty name the URL ends in "/", which parses but holds no command.
    auto bad = request("");
    EXPECT_EQ(text(call(router, std::move(bad))), kBadUrl);
    auto orphan = request("get_update_status");
    orphan.window_label.reset();
    auto r = call(router, std::move(orphan));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(text(r), kUnknownWebview);
}

TEST_F(RouterTest, OriginComesFromTheHeaderElseTheWebview) {
    auto router = make(permissions);
    // The webview's URI only stands in when the header is absent or empty. A header that is
    // present decides alone: port 1421 is refused although the webview is at the right page, and a
    // matching header passes with an empty webview URI.
    struct Case {
        std::optional<std::string> header;
        std::string webview_uri;
        bool local;
    } cases[] = {
        {"http://localhost:1420", "http://localhost:1420/", true},
        {"http://LOCALHOST:1420", "", true},
        {std::nullopt, "http://localhost:1420/index.html", true},
        {"", "http://localhost:1420/sub/page.html?x=1", true},
        {"http://localhost:1421", "http://localhost:1420/", false},   // another port
        {"https://localhost:1420", "http://localhost:1420/", false},  // another scheme
        {"http://127.0.0.1:1420", "http://localhost:1420/", false},   // another host
        {"null", "http://localhost:1420/", false},                    // opaque origin
        {"http://user@localhost:1420", "http://localhost:1420/", false},
        {std::nullopt, "https://evil.example/", false},
        {std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        // A system command: it passes from local callers and is refused from remote ones.
        auto req = request("get_update_status");
        set_header(req, "Origin", c.header);
        req.webview_uri = c.webview_uri;
        auto r = call(router, std::move(req));
        if (c.local) {
            EXPECT_EQ(r.status, 200) << c.header.value_or("(none)") << " " << c.webview_uri;
        } else {
            EXPECT_EQ(r.status, 403) << c.header.value_or("(none)") << " " << c.webview_uri;
            EXPECT_EQ(text(r), "Command get_update_status not allowed by ACL");
        }
    }
    // The same origin, twice in a row on this thread, to routers of other interface origins: each
    // decides by its own tables.
    auto other_tables = build_permission_tables("http://localhost:1421/");
    ASSERT_TRUE(other_tables.ok());
    // make() gives both routers the same interface_origin, so the 403 below comes from the tables
    // built for port 1421 and not from that option.
    auto other = make(*other_tables);
    // Alternating the routers would expose an origin decision remembered per thread without regard
    // to the router: the other router would then answer 200, or this one 403 in the second round.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(call(router, request("get_update_status")).status, 200);
        EXPECT_EQ(call(other, request("get_update_status")).status, 403);
    }
}

// The gate comes before the lookup: fs|read_file has no body registered here, yet it answers 403
// and not "not found". Only a granted name without a body, such as tray|new, gets as far as the
// 400.
TEST_F(RouterTest, PermissionGateDecidesPlatformCommandsPerWindow) {
    platform_handlers.register_body("event", "listen", Pool::Caller,
                                    [](Invocation& inv) -> Expected<Json> { return Json(inv.window_label); });
    platform_handlers.register_body("window", "title", Pool::Caller,
                                    [](Invocation&) -> Expected<Json> { return Json("t"); });
    auto router = make(permissions);
    // A null text means that only the status is checked.
    struct Case {
        const char* command;
        const char* window;
        int status;
        const char* text;
    } cases[] = {
        {"plugin:event|listen", "main", 200, nullptr},
        {"plugin:event|listen", "meeting-overlay", 200, nullptr},
        {"plugin:window|title", "main", 200, nullptr},
        {"plugin:window|title", "meeting-overlay", 403, "Command plugin:window|title not allowed by ACL"},
        {"plugin:fs|read_file", "main", 403, "Command plugin:fs|read_file not allowed by ACL"},
        {"plugin:event|listen", "other", 403, "Command plugin:event|listen not allowed by ACL"},
        // Granted but not provided by any service here.
        {"plugin:tray|new", "main", 400, "Command plugin:tray|new not found"},
        // System commands are not gated for local callers, whatever the window.
        {"get_update_status", "meeting-overlay", 200, nullptr},
        {"unknown_cmd", "main", 400, "Command unknown_cmd not found"},
    };
    for (const auto& c : cases) {
        auto r = call(router, request(c.command, "{}", c.window));
        EXPECT_EQ(r.status, c.status) << c.command << " from " << c.window;
        if (c.text) {
            EXPECT_EQ(text(r), c.text) << c.command << " from " << c.window;
        }
    }
}

// The grant entries that admitted a platform call travel with it to the service (whose checks
// use their command scopes); a system command carries none.
TEST_F(RouterTest, GrantedEntriesTravelWithThePlatformCall) {
    // Holds pointers into the permission tables, so the comparison below is by address. It works
    // because the expected list is resolved from the same tables object the router was given.
    std::vector<const GrantEntry*> got;
    platform_handlers.register_body("event", "listen", Pool::Caller, [&got](Invocation& inv) -> Expected<Json> {
        got = inv.granted;
        return Json(true);
    });
    auto router = make(permissions);
    for (const char* window : {"main", "meeting-overlay"}) {
        SCOPED_TRACE(window);
        // Without this, entries left by the first window could pass for those of the second.
        got.clear();
        ASSERT_EQ(call(router, request("plugin:event|listen", "{}", window)).status, 200);
        auto expected = resolve_command_grant(*permissions->grant, "plugin:event|listen", window, window,
                                              classify_origin(permissions->origins, kOrigin));
        // Guards against two empty lists comparing equal, which would prove nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(got, expected);
    }
    ASSERT_EQ(call(router, request("get_update_status")).status, 200);
    std::lock_guard lock(seen.m);
    ASSERT_FALSE(seen.calls.empty());
    EXPECT_TRUE(seen.calls.back().granted.empty());
}

// The gate needs the tables: a router made without them admits nothing, not even the main window.
TEST_F(RouterTest, WithoutTablesEveryCallIsRefused) {
    // Registered so that the 403 can only come from the gate, not from a missing body.
    platform_handlers.register_body("event", "listen", Pool::Caller,
                                    [](Invocation&) -> Expected<Json> { return Json(true); });
    // System commands are refused too: whether an origin is local is itself decided by the tables,
    // so without them no caller counts as local.
    auto router = make(nullptr);
    for (const char* command : {"plugin:event|listen", "get_update_status"}) {
        auto r = call(router, request(command, "{}", "main"));
        EXPECT_EQ(r.status, 403) << command;
        EXPECT_EQ(text(r), std::string("Command ") + command + " not allowed by ACL");
    }
    std::lock_guard lock(seen.m);
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(RouterTest, PayloadIsJsonOrBytes) {
    auto router = make(permissions);
    // An empty body stands for a call without arguments and is decoded as an empty object, not
    // refused as invalid JSON.
    auto empty = call(router, request("get_update_status", ""));
    EXPECT_EQ(parse_json(empty.body)->at("payload").dump(), "{}");

    // The length is passed explicitly because the text begins with a NUL byte; without it the
    // string would be empty.
    auto bytes = request("save_recording_chunk", std::string("\x00\x01\xff", 3));
    // The media type is matched without regard to case, and the parameter after the semicolon is
    // ignored.
    set_header(bytes, "Content-Type", "Application/Octet-Stream; charset=binary");
    auto b = call(router, std::move(bytes));
    EXPECT_EQ(b.body, R"({"command":"save_recording_chunk","window":"main","bytes":true,"payload":3})");
    {
        // The inner scope releases the lock before the next call; the handler takes the same
        // non-recursive mutex and would block on it.
        std::lock_guard lock(seen.m);
        ASSERT_FALSE(seen.calls.empty());
        EXPECT_EQ(seen.calls.back().payload.bytes(), (Bytes{0x00, 0x01, 0xff})) << "the body's bytes, as sent";
    }

    auto invalid = call(router, request("get_update_status", "{\"a\":"));
    EXPECT_EQ(invalid.status, 400);
    EXPECT_TRUE(text(invalid).starts_with("IPC request refused: the body is not valid JSON: ")) << invalid.body;

    // A repeated key reaches the command, so that record decoding can refuse it.
    call(router, request("get_update_status", R"({"k":1,"k":2})"));
    // Checked on the recorded invocation, after call() has returned, so the answer is in and the
    // handler has stored its copy.
    std::lock_guard lock(seen.m);
    ASSERT_FALSE(seen.calls.empty());
    EXPECT_TRUE(has_duplicate_key(seen.calls.back().payload.json()));
}

TEST_F(RouterTest, BodiesOverTheCapAreRefusedWithTheLimit) {
    // The limit is inclusive. {"a":"12345678"} is 8 digits and 8 bytes of syntax, 16 in all, and
    // passes; one more digit makes 17 and gives 413.
    auto router = make(permissions, /*cap=*/16);
    EXPECT_EQ(call(router, request("get_update_status", R"({"a":"12345678"})")).status, 200);  // 16 bytes
    auto big = call(router, request("get_update_status", R"({"a":"123456789"})"));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(text(big), body_too_large_text(16));
    auto truncated = request("get_update_status", "{}");
    // The two bytes present are far below the cap, so the flag alone must lead to the refusal: a
    // transport that stopped reading early has only part of the body.
    truncated.body_truncated = true;
    EXPECT_EQ(call(router, std::move(truncated)).status, 413);
    EXPECT_EQ(body_too_large_text(kMaxBodyBytes),
              "IPC request refused: the body is larger than the limit of 268435456 bytes (256 MiB)");
}

TEST_F(RouterTest, LargeBodiesAreDecodedOffTheReceivingThread) {
    // The body below is 28 bytes, over the inline limit of 8 but far under the size cap, so it is
    // accepted and decoded elsewhere. call() waits for the answer, so it does not matter which
    // thread delivers it.
    auto router = make(permissions, kMaxBodyBytes, /*inline_bytes=*/8);
    std::string body = R"({"data":[1,2,3,4,5,6,7,8,9]})";
    auto r = call(router, request("get_update_status", body));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("[1,2,3,4,5,6,7,8,9]"), std::string::npos);
}

// The threads and payloads that the pool commands of the table below saw.
struct PoolCalls {
    std::mutex m;
    std::vector<std::pair<std::thread::id, std::string>> seen;
};
// A global because the entries of kPoolTable are plain function pointers and cannot capture a
// fixture. It outlives each test, so the test using it clears it first.
PoolCalls pool_calls;

// Serves both echo entries, so the record starts with inv.command to tell them apart. A JSON
// payload is returned as it came, a binary one as text such as "2 bytes". The mutex guards the
// list against other pool threads.
Expected<Json> pool_echo(Invocation& inv) {
    std::string what = inv.payload.is_bytes() ? std::to_string(inv.payload.bytes().size()) + " bytes"
                                              : dump_json(inv.payload.json());
    std::lock_guard lock(pool_calls.m);
    pool_calls.seen.emplace_back(std::this_thread::get_id(), inv.command + " " + what + " " + inv.window_label);
    return inv.payload.is_bytes() ? Json(what) : inv.payload.json();
}

// Records nothing before throwing, which the count at the end of the pool test relies on.
Expected<Json> pool_throws(Invocation&) { throw std::runtime_error("boom"); }

// The third field picks the pool a command is decoded and run on. The array has static storage, so
// pointers to its entries stay valid.
constexpr CommandEntry kPoolTable[] = {
    {"worker_echo", &pool_echo, Pool::Worker},
    {"blocking_echo", &pool_echo, Pool::Blocking},
    {"worker_throws", &pool_throws, Pool::Worker},
};

// Null means that the table does not hold the name; the router then offers the call to
// command_handler.
const CommandEntry* find_pool_command(std::string_view name) {
    for (const auto& entry : kPoolTable)
        if (entry.name == name) return &entry;
    return nullptr;
}

TEST_F(RouterTest, PoolCommandsAreDecodedAndRunOnTheirPool) {
    // The inline limit of 1 MiB is far above these bodies, so it is the command's pool, not the
    // body's size, that moves the work off this thread.
    auto router = make(permissions, kMaxBodyBytes, std::size_t{1} << 20, find_pool_command);
    pool_calls.seen.clear();

    // Decoded on the pool's thread and run there; the receiving thread only admits the call.
    for (const char* command : {"worker_echo", "blocking_echo"}) {
        auto r = call(router, request(command, R"({"a":[1,2],"b":"x"})"));
        EXPECT_EQ(r.status, 200) << command;
        EXPECT_EQ(r.body, R"({"a":[1,2],"b":"x"})") << command;
    }
    auto bytes = request("worker_echo", std::string("\x00\x01", 2));
    set_header(bytes, "Content-Type", "application/octet-stream");
    EXPECT_EQ(call(router, std::move(bytes)).body, R"("2 bytes")");
    {
        // pool_echo needs this mutex on its own thread. Holding it across a call() would keep the
        // command from finishing until wait() gave up, hence the inner scope.
        std::lock_guard lock(pool_calls.m);
        // The records are in sending order because each call() waits for its answer before the
        // next request goes out.
        ASSERT_EQ(pool_calls.seen.size(), 3u);
        EXPECT_EQ(pool_calls.seen[0].second, R"(worker_echo {"a":[1,2],"b":"x"} main)");
        EXPECT_EQ(pool_calls.seen[1].second, R"(blocking_echo {"a":[1,2],"b":"x"} main)");
        EXPECT_EQ(pool_calls.seen[2].second, "worker_echo 2 bytes main");
        for (const auto& [thread, what] : pool_calls.seen) EXPECT_NE(thread, std::this_thread::get_id()) << what;
    }

    // A body that is not JSON is refused before the command runs; a throw becomes the rejection.
    auto invalid = call(router, request("worker_echo", "{\"a\":"));
    EXPECT_EQ(invalid.status, 400);
    EXPECT_TRUE(text(invalid).starts_with("IPC request refused: the body is not valid JSON: ")) << invalid.body;
    auto thrown = call(router, request("worker_throws", "{}"));
    EXPECT_EQ(thrown.status, 400);
    EXPECT_EQ(text(thrown), "command worker_throws failed: boom");
    {
        std::lock_guard lock(pool_calls.m);
        // Still three: the malformed body never reached pool_echo, and pool_throws leaves no
        // record.
        EXPECT_EQ(pool_calls.seen.size(), 3u);
    }

    // A name the table does not hold still goes to the handler, after the body's own check.
    EXPECT_TRUE(text(call(router, request("unknown_cmd", "{\"a\":")))
                    .starts_with("IPC request refused: the body is not valid JSON: "));
    // With a valid body the same name gets as far as the handler, which returns false; with the
    // broken one above the body error wins over "not found".
    EXPECT_EQ(text(call(router, request("unknown_cmd", "{}"))), "Command unknown_cmd not found");
    EXPECT_EQ(call(router, request("get_update_status", "{}")).status, 200);
}

TEST_F(RouterTest, ExceptionsAndDroppedRepliesStillAnswerOnce) {
    platform_handlers.register_body("event", "emit", Pool::Caller,
                                    [](Invocation&) -> Expected<Json> { throw std::logic_error("broken"); });
    auto router = make(permissions);
    EXPECT_EQ(text(call(router, request("throws"))), "command throws failed: boom");
    // The handler returned true and threw nothing, so this answer can only come from the reply
    // being destroyed unused.
    EXPECT_EQ(text(call(router, request("drops"))), "the command ended without an answer");
    // A body that throws on the platform side must be turned into a rejection as well; only the
    // status and the presence of some text are fixed here.
    auto r = call(router, request("plugin:event|emit"));
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(text(r).empty());
}

TEST_F(RouterTest, HeaderChecksDecideWithoutTheBody) {
    auto router = make(permissions);
    // Each change spoils one property of an otherwise acceptable request. An empty text skips the
    // comparison with a literal; the comparison with the whole path further down still applies.
    struct Case {
        const char* name;
        std::function<void(Request&)> change;
        int status;  // 0: admitted
        std::string text;
    };
    const Case cases[] = {
        {"accepted", [](Request&) {}, 0, ""},
        {"GET", [](Request& r) { r.method = "GET"; }, 405, std::string(kNotPost)},
        {"bad URL", [](Request& r) { r.uri = "ipc://elsewhere/x"; }, 400, std::string(kBadUrl)},
        {"no key", [](Request& r) { set_header(r, "X-Invoke-Key", std::nullopt); }, 403, std::string(kMissingKey)},
        {"wrong key", [](Request& r) { set_header(r, "X-Invoke-Key", "x"); }, 403, std::string(kWrongKey)},
        {"unknown webview", [](Request& r) { r.window_label.reset(); }, 403, std::string(kUnknownWebview)},
        {"remote origin", [](Request& r) { set_header(r, "Origin", "https://evil.example"); }, 403,
         "Command plugin:event|emit not allowed by ACL"},
        {"window without the grant", [](Request& r) { r.window_label = "other"; }, 403, ""},
    };
    for (const auto& c : cases) {
        // The body the transport has not read yet: admission must not depend on it.
        auto req = request("plugin:event|emit", "");
        c.change(req);
        Response refusal;
        // Either returns the admitted call, with the decoded command and the window, or fills
        // refusal. No body is registered for event|emit in this test, so admission says nothing
        // about whether a service provides the command.
        auto admitted = router.admit(req, refusal);
        ASSERT_EQ(admitted.has_value(), c.status == 0) << c.name;
        if (admitted) {
            EXPECT_EQ(admitted->command, "plugin:event|emit");
            EXPECT_EQ(admitted->window_label, "main");
            continue;
        }
        EXPECT_EQ(refusal.status, c.status) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(text(refusal), c.text) << c.name;
        }
        // The same answer as the whole path gives.
        auto whole = call(router, std::move(req));
        EXPECT_EQ(whole.status, refusal.status) << c.name;
        EXPECT_EQ(whole.body, refusal.body) << c.name;
    }
}

TEST_F(RouterTest, BodiesThatTheJsonReaderMustRefuse) {
    auto router = make(permissions);
    const std::string prefix = "IPC request refused: the body is not valid JSON: ";
    // The first body is 7 + 1 + 7 = 15 bytes; a reader that stopped at the NUL would see a
    // complete {"a":1} and accept it. The last one never closes its arrays, yet must be reported
    // as too deep, not as incomplete: the depth limit is hit before the end of input.
    const std::pair<std::string, std::string> cases[] = {
        // A NUL byte does not end the body: what follows it is not ignored.
        {std::string("{\"a\":1}\0{\"b\":2}", 15), prefix + std::string(kJsonNulByte)},
        {R"({"event":"x","payload":)" + std::string(45000, '[') + std::string(45000, ']') + "}",
         prefix + std::string(kJsonTooDeep)},
        {std::string(200000, '['), prefix + std::string(kJsonTooDeep)},
    };
    // No body is registered for event|emit yet, so these answers also show that a bad body is
    // reported ahead of "not found".
    for (const auto& [body, expected] : cases) {
        auto r = call(router, request("plugin:event|emit", body));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(text(r), expected);
    }
    // Takes effect on the existing router, since its lookup reads the table at each call.
    platform_handlers.register_body("event", "emit", Pool::Caller,
                                    [](Invocation& inv) -> Expected<Json> { return inv.payload.json(); });
    // The deepest accepted payload goes through whole, and byte arrays come back as numbers.
    std::string deepest = R"({"payload":)" + std::string(kMaxJsonDepth - 2, '[') + "[1,2]" +
                          std::string(kMaxJsonDepth - 2, ']') + "}";
    // The outer object, kMaxJsonDepth - 2 arrays and the innermost [1,2] add up to exactly
    // kMaxJsonDepth levels, so the limit itself is still accepted.
    auto r = call(router, request("plugin:event|emit", deepest));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, deepest);
}

// note() returns how many refusals the record to be written stands for, and 0 when nothing is to
// be written.
TEST(RefusalThrottle, FirstAtOnceThenOneRecordPerIntervalWithTheCount) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock reads now by reference, so adding to now moves the throttle's time without
    // sleeping.
    RefusalThrottle throttle([&] { return now; });
    struct Step {
        std::chrono::milliseconds advance;
        std::size_t expected;
    };
    // The second and third refusals, at 0 and 9999 ms, are held back. The fourth, at exactly 10000
    // ms, is written with 3: those two and itself. The interval then runs from that record, so a
    // refusal 10000 ms later is written at once with 1. In the last row the one held back at 1 ms
    // is counted with the next, giving 2.
    const Step steps[] = {
        {0ms, 1},                              // the first: at once
        {0ms, 0},      {9999ms, 0},            // within the interval: counted only
        {1ms, 3},                              // the interval is over: a record with the count
        {10000ms, 1},                          // a lone refusal after a quiet interval
        {20000ms, 1},  {1ms, 0},  {30000ms, 2},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        now += steps[i].advance;
        EXPECT_EQ(throttle.note(), steps[i].expected) << "step " << i;
    }
}

TEST_F(RouterTest, AFloodOfKeylessRequestsLeavesTheLogHistory) {
    // A writable array, because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/routerlogXXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    std::filesystem::path file = dir / "host.log";
    log::LoggerOptions o;
    o.file_path = file.string();
    o.to_stdout = false;
    std::mutex records_mutex;
    std::vector<std::string> records;
    o.on_record = [&](const std::string& line, log::Level) {
        std::lock_guard lock(records_mutex);
        records.push_back(line);
    };
    // The installed logger is global to the process, so the previous one is kept and put back once
    // the flood is over.
    auto previous = log::installed();
    log::install(std::make_shared<log::Logger>(o));
    log::info("corvanta::test", "an earlier line");

    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::mutex clock_mutex;
    // Must be set before make(). Time stands still during the flood, so however slowly the loops
    // run, no interval can end in them.
    refusal_clock = [&] {
        std::lock_guard lock(clock_mutex);
        return now;
    };
    auto router = make(permissions);
    // Does not use call(), whose pause of 1 ms or more per request would add at least 51 seconds
    // over 51000 requests.
    auto keyless = [&](std::optional<std::string> key) {
        auto req = request("get_update_status");
        set_header(req, "X-Invoke-Key", key);
        Answers a;
        router.handle(std::move(req), a.respond());
        return a.wait().status;
    };
    for (int i = 0; i < 50000; ++i) ASSERT_EQ(keyless(std::nullopt), 403);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(keyless("wrong"), 403);
    {
        std::lock_guard lock(clock_mutex);
        // Moves time on by exactly one interval, so the next keyless refusal is due for a record.
        now += kRefusalLogInterval;
    }
    EXPECT_EQ(keyless(std::nullopt), 403);
    // The test's logger holds a callback into the local records and mutex, so it is taken out of
    // use before they are read and go out of scope.
    log::install(previous);

    std::string content = test_support::read_file(file);
    std::filesystem::remove_all(dir);
    EXPECT_NE(content.find("an earlier line"), std::string::npos);
    std::vector<std::string> refusals;
    for (const auto& line : records)
        if (line.find("[IPC] refused") != std::string::npos) refusals.push_back(line);
    // Missing and wrong keys are throttled separately, so each kind gets its first record at once.
    // The third record counts the 49999 keyless refusals held back plus the one after the
    // interval, 50000 in all; the 999 wrong keys held back get none, as no further one arrives to
    // carry their count.
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_NE(refusals[0].find("[IPC] refused a request with no invoke key"), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[1].find("[IPC] refused a request with an invalid invoke key"), std::string::npos)
        << refusals[1];
    EXPECT_NE(refusals[2].find("[IPC] refused 50000 requests with no invoke key since the last record"),
              std::string::npos)
        << refusals[2];
}

TEST_F(RouterTest, ConcurrentCallsEachGetTheirOwnAnswer) {
    auto router = make(permissions);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The number is unique per call, since i stays below 100: thread 3 at step 7 sends
                // 307. Searching for the whole body with its braces keeps {"n":30} from matching
                // inside {"n":307}.
                std::string body = "{\"n\":" + std::to_string(t * 100 + i) + "}";
                Answers a;
                router.handle(request("get_update_status", body), a.respond());
                auto r = a.wait();
                if (r.status == 200 && r.body.find(body) != std::string::npos) ++ok;
            }
        });
    }
    // Joining first makes the count final, 8 threads times 50 calls, and ends the use of the
    // router before it is destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 400);
}

}  // namespace
}  // namespace corvanta::ipc
