/*
 * Runs the client side of the daemon exchange against a scripted fake on a real Unix socket, and
 * checks how the socket path is chosen. A typical test starts a FakeDaemon in a temporary
 * directory, gives it a script keyed by request name, sends a request with send_daemon_request_at
 * and reduces the result to one string with outcome(), so that replies and failures compare alike.
 * Where it matters what reached the daemon, requests() returns the lines it received. The path and
 * limit tests need no daemon: they set the environment and look at the computed value.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "commands/monitor_connection.hpp"
#include "monitor_support.hpp"

using namespace corvanta;
using namespace corvanta::monitor;
using namespace monitor_test;
using Kind = DaemonResponse::Kind;

namespace {

// Only the timeout is set, so the other limits keep their defaults. Three seconds end a hung
// exchange with an error while leaving room for the delayed reply of 300 ms below.
ExchangeLimits quick(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    ExchangeLimits l;
    l.timeout = timeout;
    return l;
}

// A failed exchange gives the bare error text, while an error sent by the daemon gets the prefix
// "Error:", so the two cannot be mixed up. Metrics are reduced to their number, which keeps a
// reply of 40000 records comparable as "Metrics:40000".
std::string outcome(const Expected<DaemonResponse>& r) {
    if (!r) return r.error();
    switch (r->kind()) {
        case Kind::Status: return "Status";
        case Kind::Error: return "Error:" + std::get<ErrorText>(r->data).text;
        case Kind::Other: return "Other";
        case Kind::MetricsResponse: return "Metrics:" + std::to_string(std::get<std::vector<AggregatedMetric>>(r->data).size());
        // No expectation uses this text, so a reply decoded as an unexpected kind fails the
        // comparison.
        default: return "another variant";
    }
}

const char* kStatus =
    R"({"Status":{"uptime_secs":1,"events_collected":2,"db_size_bytes":3,"last_sync":null,"active_collectors":[]}})";

}  // namespace

// XDG_DATA_HOME wins as soon as it is set, even when empty, which yields a relative path. HOME and
// then the passwd home count only when they are not empty. If nothing is left, the socket lies
// directly in /tmp under a name of its own.
TEST(MonitorSocketPath, Rules) {
    struct Case {
        // nullopt stands for unset and "" for set but empty. The difference matters for xdg and
        // makes none for home and passwd.
        std::optional<std::string> xdg, home, passwd;
        std::string expected;
    };
    const Case cases[] = {
        {"/data", "/home/u", "/home/p", "/data/corvanta-monitor/monitor.sock"},
        {"/data/", "/home/u", std::nullopt, "/data/corvanta-monitor/monitor.sock"},
        {"", "/home/u", "/home/p", "corvanta-monitor/monitor.sock"},
        {"rel/dir", std::nullopt, std::nullopt, "rel/dir/corvanta-monitor/monitor.sock"},
        {std::nullopt, "/home/u", "/home/p", "/home/u/.local/share/corvanta-monitor/monitor.sock"},
        {std::nullopt, "/home/u/", std::nullopt, "/home/u/.local/share/corvanta-monitor/monitor.sock"},
        {std::nullopt, "", "/home/p", "/home/p/.local/share/corvanta-monitor/monitor.sock"},
        {std::nullopt, "", "", "/tmp/corvanta-monitor.sock"},
        {std::nullopt, std::nullopt, std::nullopt, "/tmp/corvanta-monitor.sock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(daemon_socket_path_from({c.xdg, c.home, c.passwd}), std::filesystem::path(c.expected))
            << (c.xdg ? *c.xdg : "(no XDG_DATA_HOME)") << " " << (c.home ? *c.home : "(no HOME)");

    // From the real environment, recomputed on every call.
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(daemon_socket_path(), std::filesystem::path("/xdg/corvanta-monitor/monitor.sock"));
    // This guard nests inside the one above for the same variable. Locals are destroyed in reverse
    // order, so the inner setting is undone first.
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(daemon_socket_path(), std::filesystem::path("/h/.local/share/corvanta-monitor/monitor.sock"));
}

// With HOME empty and no XDG_DATA_HOME the fake daemon, like the client, takes the home directory
// from the user database (a passwd file of the test's own through nss_wrapper), and the client
// reaches it there.
TEST(MonitorSocketPath, AnEmptyHomeLeadsClientAndFakeToTheUserDatabase) {
    // Without a library to preload, the fake's lookup would read the machine's own user database
    // instead of the file written below.
    if (std::string(NSS_WRAPPER_LIBRARY).empty()) GTEST_SKIP() << "nss_wrapper is not installed";
    TempDir dir;
    const fs::path home = dir.path() / "home";
    // The entry carries the uid of the test process, so a lookup by uid lands on it. Its sixth
    // field is the temporary home directory that the path must start from.
    write_file(dir.path() / "passwd", "tester:x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) +
                                          ":tester:" + home.string() + ":/bin/sh\n");
    write_file(dir.path() / "group", "testers:x:" + std::to_string(::getgid()) + ":\n");
    // The path comes from the rules with an empty HOME, and the assertion then pins it to a
    // literal, so a wrong rule shows up here and not as a failed connection.
    const fs::path expected = daemon_socket_path_from({std::nullopt, std::string(), home.string()});
    ASSERT_EQ(expected, home / ".local/share/corvanta-monitor/monitor.sock");

    // A set XDG_DATA_HOME would take precedence over any home directory, so it has to be gone
    // before the fake starts.
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_socket("FAKE_MONITOR_SOCKET", std::nullopt);
    // A sanitizer build of the fake would refuse a preloaded library ahead of its runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already present are kept and joined with a colon: detect_leaks=0 becomes
    // detect_leaks=0:verify_asan_link_order=0. With none set, the result is the new option alone,
    // without a leading colon.
    std::string asan_options = std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") +
                               "verify_asan_link_order=0";
    // HOME= passes the variable as set but empty, which is the case under test.
    FakeDaemon daemon(dir.path(), expected, Json::object(), {},
                      {"HOME=", std::string("LD_PRELOAD=") + NSS_WRAPPER_LIBRARY, "ASAN_OPTIONS=" + asan_options,
                       "NSS_WRAPPER_PASSWD=" + (dir.path() / "passwd").string(),
                       "NSS_WRAPPER_GROUP=" + (dir.path() / "group").string()},
                      false);
    EXPECT_EQ(outcome(send_daemon_request_at(expected, GetStatus{}, quick())), "Status");
    EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST(MonitorConnection, UnreachableDaemons) {
    TempDir dir;
    EXPECT_EQ(outcome(send_daemon_request_at(dir.path() / "monitor.sock", GetStatus{}, quick())),
              "daemon not reachable: No such file or directory (os error 2)");
    // A socket file that nobody listens on any more.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = (dir.path() / "stale.sock").string();
        std::strcpy(addr.sun_path, p.c_str());
        // bind() creates the file and close() does not remove it. The path therefore exists with
        // no socket behind it, and connecting gives error 111 instead of error 2.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    EXPECT_EQ(outcome(send_daemon_request_at(dir.path() / "stale.sock", GetStatus{}, quick())),
              "daemon not reachable: Connection refused (os error 111)");
    // 107 bytes still fit the address; 108 do not.
    std::string base = dir.path().string() + "/";
    // On Linux sun_path has 108 bytes, one of them for the terminating zero. With a base of 20
    // bytes, 87 letters fill the path to 107. The base must not be longer than that, because the
    // unsigned subtraction would wrap.
    std::string fits = base + std::string(107 - base.size(), 'a');
    std::string too_long = base + std::string(108 - base.size(), 'a');
    // Error 2 shows that the address was accepted and a connection tried; only the file is
    // missing. The longer path gets a message without a system error number.
    EXPECT_EQ(outcome(send_daemon_request_at(fits, GetStatus{}, quick())),
              "daemon not reachable: No such file or directory (os error 2)");
    EXPECT_EQ(outcome(send_daemon_request_at(too_long, GetStatus{}, quick())),
              "daemon not reachable: path must be shorter than SUN_LEN");
}

// One fake serves all the cases in turn. A reply ends at the first line feed or, failing that, at
// the end of the stream.
TEST(MonitorConnection, ExchangesWithTheFakeDaemon) {
    TempDir dir;
    auto socket = dir.path() / "monitor.sock";
    FakeDaemon daemon(dir.path(), socket, Json::object());
    struct Case {
        const char* name;
        Json entry;
        std::string expected;
    };
    // In the cases with keep_open, a client waiting for the end of the stream would run into the
    // three second limit. The value spread over two lines is cut at the line feed, leaving the
    // nine bytes {"Error": and hence column 9. Byte 0xff occurs nowhere in valid UTF-8. The long
    // line has 40000 items of 127 bytes, about 5 MB.
    const Case cases[] = {
        {"plain line", {{"reply", kStatus}}, "Status"},
        {"line feed while the daemon keeps the connection open", {{"reply", kStatus}, {"keep_open", true}}, "Status"},
        {"carriage return and line feed, connection kept open",
         {{"reply", kStatus}, {"crlf", true}, {"keep_open", true}}, "Status"},
        {"two lines, connection kept open: the first counts",
         {{"reply", R"({"Error":"first"})"}, {"then", {"{"}}, {"keep_open", true}}, "Error:first"},
        {"carriage return before the line feed", {{"reply", kStatus}, {"crlf", true}}, "Status"},
        {"no line feed, then the end", {{"reply", kStatus}, {"newline", false}}, "Status"},
        {"two lines: the first counts", {{"reply", R"({"Error":"first"})"}, {"then", {R"({"Error":"second"})"}}}, "Error:first"},
        {"a value over several lines", {{"reply", "{\"Error\":\n\"x\"}"}, {"newline", true}},
         "EOF while parsing a value at line 1 column 9"},
        {"only a line feed", {{"reply", ""}}, "EOF while parsing a value at line 1 column 0"},
        {"closed without a byte", {{"close", true}}, "no response from daemon"},
        {"not UTF-8", {{"reply_bytes", {'{', '"', 'E', 'r', 'r', 'o', 'r', '"', ':', '"', 0xff, '"', '}'}}},
         "stream did not contain valid UTF-8"},
        {"an unknown variant", {{"reply", R"("Busy")"}}, "Other"},
        {"a slow answer within the time", {{"reply", kStatus}, {"delay_ms", 300}}, "Status"},
        {"a line of several megabytes",
         {{"repeat",
           {{"prefix", R"({"MetricsResponse":[)"},
            {"item", R"({"bucket_start":1,"bucket_seconds":60,"metric_type":"app","app_name":"an application name","value_seconds":1.5,"value_count":1})"},
            {"count", 40000},
            {"suffix", "]}"}}}},
         "Metrics:40000"},
    };
    for (const auto& c : cases) {
        // The script is replaced before the request goes out, so each case meets its own entry.
        daemon.set_script({{"GetStatus", c.entry}});
        EXPECT_EQ(outcome(send_daemon_request_at(socket, GetStatus{}, quick())), c.expected) << c.name;
    }
}

TEST(MonitorConnection, RequestGoesOutAsOneLineAndTheClientWaitsOnlyForTheLine) {
    TempDir dir;
    auto socket = dir.path() / "monitor.sock";
    // The fake answers after reading the line feed and then keeps the connection open: the
    // exchange must finish on the line feed, not on the end of the stream.
    FakeDaemon daemon(dir.path(), socket, {{"Chat", {{"reply", R"({"ChatResponse":{"response":"r"}})"}, {"then", {"{"}}, {"keep_open", true}}}});
    // Both the message and the history hold a line feed. If either went out raw, the fake would
    // take the first part for the whole request.
    Chat chat{"two\nlines", {{"user", "x\ny"}}, std::nullopt};
    auto start = std::chrono::steady_clock::now();
    auto r = send_daemon_request_at(socket, chat, quick(std::chrono::milliseconds(10000)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind(), Kind::ChatResponse);
    // Five seconds lie well below the ten second limit, so an exchange that ended only by timing
    // out could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    auto lines = daemon.requests();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], encode_daemon_request(chat));
}

TEST(MonitorConnection, TimeOutAndReplyCap) {
    TempDir dir;
    auto socket = dir.path() / "monitor.sock";
    FakeDaemon daemon(dir.path(), socket, {{"GetStatus", {{"never", true}}}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(send_daemon_request_at(socket, GetStatus{}, quick(std::chrono::milliseconds(300)))),
              "daemon did not answer in time");
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound rules out a client that gives up at once; the upper one shows that the 300
    // ms limit, and not some longer default, ended the wait.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));

    // 2000 items of ten bytes make a reply of more than 20000 bytes: over the first cap of 10000
    // and under the second of 30000. Once it fits, it is a plain JSON string naming no known
    // variant, hence "Other".
    daemon.set_script({{"GetStatus", {{"repeat", {{"prefix", "\""}, {"item", "xxxxxxxxxx"}, {"count", 2000}, {"suffix", "\""}}}}}});
    ExchangeLimits capped = quick();
    capped.max_reply_bytes = 10000;
    EXPECT_EQ(outcome(send_daemon_request_at(socket, GetStatus{}, capped)), std::string(kReplyTooLongText));
    capped.max_reply_bytes = 30000;
    EXPECT_EQ(outcome(send_daemon_request_at(socket, GetStatus{}, capped)), "Other");
}

TEST(MonitorConnection, LimitsPerRequestKind) {
    // Unset variables let the built-in defaults show, 5 s and 300 s, while the query variable is
    // set to prove that it replaces its default.
    ScopedEnv probe("CORVANTA_MONITOR_PROBE_TIMEOUT_MS", std::nullopt);
    ScopedEnv query("CORVANTA_MONITOR_QUERY_TIMEOUT_MS", "1234");
    ScopedEnv chat("CORVANTA_MONITOR_CHAT_TIMEOUT_MS", std::nullopt);
    EXPECT_EQ(limits_for(GetStatus{}).timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(limits_for(Shutdown{}).timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(limits_for(Chat{}).timeout, std::chrono::milliseconds(300000));
    EXPECT_EQ(limits_for(QueryMetrics{}).timeout, std::chrono::milliseconds(1234));
    // 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
    EXPECT_EQ(limits_for(ForceSync{}).max_reply_bytes, size_t{64} << 20);
}

TEST(MonitorConnection, RefusesADaemonOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the fake daemon as another user";
    TempDir dir;
    // The fake runs as uid 65534 and must create its socket in a directory made by root, so others
    // need write permission there.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    auto socket = dir.path() / "monitor.sock";
    FakeDaemon daemon(dir.path(), socket, Json::object(),
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    EXPECT_EQ(outcome(send_daemon_request_at(socket, GetStatus{}, quick())),
              "daemon not reachable: peer is owned by another user");
    // The request never reached it.
    EXPECT_TRUE(daemon.requests().empty());
}
