/*
 * Runs the monitor commands through their command table against a fake monitor executable and
 * compares the results as JSON text. Environment variables tell both the commands and the fake
 * where to find the executable, socket, script and request log, so they must be set before a
 * daemon starts. A daemon is either launched by start_daemon, and so owned by the app, or started
 * beside it as a FakeDaemon on the same socket. Replies come from a script that can change while
 * the daemon runs. Output and exits of a launched daemon arrive asynchronously in the captured
 * log, so tests poll for them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "commands/monitor.hpp"
#include "commands/monitor_connection.hpp"
#include "monitor_support.hpp"
#include "shell/core/log.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/log_capture.hpp"

using namespace corvanta;
using namespace monitor_test;

namespace {

// Gives each test its own directory, app and DaemonState. Members are destroyed in reverse order
// of declaration: the log capture goes first, then the app, then the environment settings, and the
// directory they point into goes last.
class MonitorCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin_dir());
        fs::copy_file(FAKE_MONITOR_PATH, bin_dir() / "corvanta-monitor");
        fs::create_directories(dir_.path() / "empty");
        env_.emplace_back("XDG_DATA_HOME", (dir_.path() / "data").string());
        env_.emplace_back("CORVANTA_SIDECAR_DIR", bin_dir().string());
        env_.emplace_back("FAKE_MONITOR_SCRIPT", script_path().string());
        env_.emplace_back("FAKE_MONITOR_LOG", (dir_.path() / "requests.log").string());
        env_.emplace_back("FAKE_MONITOR_SOCKET", std::nullopt);
        env_.emplace_back("CORVANTA_MONITOR_PROBE_TIMEOUT_MS", "2000");
        set_script(Json::object());

        auto config = std::make_shared<AppConfig>();
        // This entry is what makes the executable an allowed sidecar; with an empty list
        // start_daemon fails before it tries to spawn anything, as
        // MissingExecutableLeavesTheStateAlone checks.
        config->external_bin = {"binaries/corvanta-monitor"};
        app_ = std::make_unique<App>(config);
        app_->manage(std::make_shared<DaemonState>());

        log_.emplace();
    }

    // Stops a daemon the test may have left running while the app, the environment and the
    // directory still exist. The result is ignored because "not running" is just as good here, and
    // the log capture ends after the stop.
    void TearDown() override {
        (void)call("stop_daemon");
        log_.reset();
    }

    fs::path bin_dir() const { return dir_.path() / "bin"; }
    fs::path script_path() const { return dir_.path() / "script.json"; }
    // Lies under the XDG_DATA_HOME value set in SetUp. A FakeDaemon has to listen on exactly this
    // path for the commands to find it.
    fs::path socket_path() const { return dir_.path() / "data" / "corvanta-monitor" / "monitor.sock"; }
    // Replaces the whole script, so entries from an earlier call are gone. A running daemon uses
    // the new script without a restart.
    void set_script(const Json& script) { write_file(script_path(), dump_json(script)); }
    std::vector<std::string> requests() const { return read_lines(dir_.path() / "requests.log"); }
    // Call this before start_daemon: a child process gets its environment when it is launched and
    // does not see later changes.
    void setenv_for_daemon(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }

    // Flattens success and failure into one string. A string result keeps its JSON quotes, so
    // started becomes "\"started\"", while a failure begins with a bare error: and therefore
    // cannot be mistaken for a result.
    std::string call(std::string_view name, Json args = Json::object()) {
        auto r = test_support::call_command(monitor_commands(), app_.get(), name, std::move(args));
        return r ? dump_json(*r) : "error: " + r.error();
    }

    bool logged(const std::string& text) { return log_ && log_->contains(text); }

    // An error text also differs from true, so a failed call counts as no answer.
    bool daemon_answers() { return call("is_daemon_running") == "true"; }

    TempDir dir_;
    // A list builds each entry in place and never moves the earlier ones when it grows.
    std::list<ScopedEnv> env_;
    std::unique_ptr<App> app_;
    std::optional<test_support::LogCapture> log_;
};

constexpr std::string_view kTarget = "[corvanta::commands::monitor]";

}  // namespace

// The vector comparison pins the order of the table as well as its names, so adding, removing or
// moving a command fails here.
TEST_F(MonitorCommands, TwelveCommandsOnTheExchangePool) {
    std::vector<std::string> names;
    for (const auto& e : monitor_commands()) {
        names.emplace_back(e.name);
        EXPECT_EQ(e.pool, Pool::Exchange) << e.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"start_daemon", "stop_daemon", "shutdown_daemon", "is_daemon_running",
                                               "get_monitor_status", "get_monitor_snapshot", "query_daemon_metrics",
                                               "query_daemon_focus_sessions", "query_daemon_security_alerts",
                                               "update_daemon_category", "chat_with_daemon", "daemon_force_sync"}));
}

TEST_F(MonitorCommands, StartLogsOutputThenProbeStopAndStopAgain) {
    // The byte \xff can never occur in UTF-8, so the log must show U+FFFD (ef bf bd) in its place
    // and keep the rest of the line. Standard output is logged as INFO and standard error as WARN.
    setenv_for_daemon("FAKE_MONITOR_STDOUT", "hello\nbad \xff byte\n");
    setenv_for_daemon("FAKE_MONITOR_STDERR", "careful\n");
    EXPECT_EQ(call("is_daemon_running"), "false");
    EXPECT_EQ(call("start_daemon"), "\"started\"");
    EXPECT_TRUE(wait_until([&] { return logged(std::string(kTarget) + "[INFO] [daemon] hello"); }));
    EXPECT_TRUE(wait_until([&] { return logged(std::string(kTarget) + "[INFO] [daemon] bad \xef\xbf\xbd byte"); }));
    EXPECT_TRUE(wait_until([&] { return logged(std::string(kTarget) + "[WARN] [daemon] careful"); }));
    // start_daemon can return before the daemon listens on its socket, so the steps below wait for
    // a first answer.
    ASSERT_TRUE(wait_until([&] { return daemon_answers(); }));

    EXPECT_EQ(call("start_daemon"), "\"already running\"");
    set_script({{"GetStatus", {{"reply", R"({"Error":"busy"})"}}}});
    EXPECT_EQ(call("start_daemon"), "\"already running\"");  // any answer counts
    EXPECT_EQ(call("get_monitor_status"), "error: busy");

    EXPECT_EQ(call("stop_daemon"), "\"stopped\"");
    // The first stop has already given up the child, so a second stop finds none, whether or not
    // the termination has been logged yet.
    EXPECT_EQ(call("stop_daemon"), "\"not running\"");
    // Signal 9 is SIGKILL: the process is ended from outside and has no exit code, unlike the code
    // 0 after shutdown_daemon.
    EXPECT_TRUE(wait_until([&] { return logged("[daemon] terminated: code none, signal 9"); }));
    EXPECT_TRUE(wait_until([&] { return !daemon_answers(); }));
}

// Starting looks at whether a daemon answers on the socket, while stopping concerns the child this
// app launched. An outside daemon therefore blocks a start, yet stop_daemon reports "not running"
// and leaves the process alive.
TEST_F(MonitorCommands, ADaemonStartedElsewhereIsNotDuplicatedNorStopped) {
    FakeDaemon outside(dir_.path(), socket_path(), Json::object());
    EXPECT_EQ(call("start_daemon"), "\"already running\"");
    EXPECT_EQ(call("stop_daemon"), "\"not running\"");
    EXPECT_EQ(call("is_daemon_running"), "true");
    EXPECT_FALSE(outside.child().try_wait().has_value());
}

TEST_F(MonitorCommands, ADaemonThatExitsIsReplacedByTheNextStart) {
    setenv_for_daemon("FAKE_MONITOR_EXIT_AFTER_MS", "300");
    setenv_for_daemon("FAKE_MONITOR_EXIT_CODE", "3");
    EXPECT_EQ(call("start_daemon"), "\"started\"");
    // Waiting for this line ensures the exit has been noticed before the next start; otherwise the
    // old child could still count as running.
    ASSERT_TRUE(wait_until([&] { return logged(std::string(kTarget) + "[INFO] [daemon] terminated: code 3, signal none"); }));
    EXPECT_EQ(call("is_daemon_running"), "false");
    EXPECT_EQ(call("start_daemon"), "\"started\"");
    // The environment settings still apply, so the second daemon also exits with code 3. Two
    // matching lines prove that a new process really ran.
    EXPECT_TRUE(wait_until([&] { return log_->count("terminated: code 3") == 2; }));
}

TEST_F(MonitorCommands, MissingExecutableLeavesTheStateAlone) {
    // Added after the SetUp entry of the same name, so this directory takes effect. It exists but
    // holds no executable, hence os error 2.
    env_.emplace_back("CORVANTA_SIDECAR_DIR", (dir_.path() / "empty").string());
    EXPECT_EQ(call("start_daemon"), "error: failed to spawn daemon: No such file or directory (os error 2)");
    EXPECT_EQ(call("stop_daemon"), "\"not running\"");
    // A daemon that is not an allowed sidecar cannot be prepared at all.
    auto config = std::make_shared<AppConfig>();
    // The new config lists no external_bin. The sidecar directory is still the empty one, yet the
    // error is about permission, so that check comes before the spawn.
    app_ = std::make_unique<App>(config);
    app_->manage(std::make_shared<DaemonState>());
    EXPECT_EQ(call("start_daemon"), "error: program corvanta-monitor is not an allowed sidecar");
}

TEST_F(MonitorCommands, StartsThatOverlapLaunchOneDaemon) {
    // The daemon listens only after a while: a second start must not launch another one.
    setenv_for_daemon("FAKE_MONITOR_LISTEN_DELAY_MS", "1500");
    std::string a, b;
    std::thread t1([&] { a = call("start_daemon"); });
    std::thread t2([&] { b = call("start_daemon"); });
    t1.join();
    t2.join();
    // Either thread may win, so the results are compared without regard to order. Reading a and b
    // is sound only after both joins.
    std::multiset<std::string> results{a, b};
    EXPECT_EQ(results, (std::multiset<std::string>{"\"already running\"", "\"started\""}));
    EXPECT_EQ(call("start_daemon"), "\"already running\"");
    ASSERT_TRUE(wait_until([&] { return daemon_answers(); }));
}

TEST_F(MonitorCommands, Shutdown) {
    // With no daemon at all the command still reports success, so its result does not prove that a
    // daemon received the request.
    EXPECT_EQ(call("shutdown_daemon"), "\"shutdown sent\"");
    EXPECT_EQ(call("stop_daemon"), "\"not running\"");

    EXPECT_EQ(call("start_daemon"), "\"started\"");
    ASSERT_TRUE(wait_until([&] { return daemon_answers(); }));
    EXPECT_EQ(call("shutdown_daemon"), "\"shutdown sent\"");
    EXPECT_TRUE(wait_until([&] { return logged("[daemon] terminated: code 0, signal none"); }));
    EXPECT_EQ(call("stop_daemon"), "\"not running\"");
    auto lines = requests();
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared because the earlier probes may have logged requests too. The
    // quotes belong to the JSON string that was sent.
    EXPECT_EQ(lines.back(), "\"Shutdown\"");
}

TEST_F(MonitorCommands, QueriesAndTheirResults) {
    // Must run before the FakeDaemon is created: the socket file does not exist yet, which gives
    // os error 2.
    EXPECT_EQ(call("get_monitor_status"), "error: daemon not reachable: No such file or directory (os error 2)");
    FakeDaemon daemon(dir_.path(), socket_path(), Json::object());
    struct Case {
        const char* command;
        Json args;
        Json script;  // request variant -> entry
        std::string result;
        std::string request;  // the line the daemon received ("" when none must be sent)
    };
    // Spells the counter event_collected and omits last_sync; the result must show
    // events_collected 4 and last_sync null, and drop version. Other cases reuse it as a reply of
    // the wrong kind: get_monitor_snapshot rejects it, while update_daemon_category and
    // daemon_force_sync accept it.
    const Json status_alias = {
        {"reply", R"({"Status":{"uptime_secs":9,"event_collected":4,"db_size_bytes":1,"version":"2","active_collectors":["a"]}})"}};
    // Each case pins both directions. Absent or null optional arguments are sent as null, and
    // missing reply fields come back as null. Numbers of floating type gain a fraction, so
    // cpu_percent 1 returns as 1.0. Chat structures may also be arrays read by position:
    // ["assistant","a"] is sent as role and message. Bad arguments, such as fromTs 1.5, fail
    // before anything is sent. The truncated reply {"Status": has ten characters, hence the error
    // at column 10.
    const Case cases[] = {
        {"get_monitor_status", Json::object(), {{"GetStatus", status_alias}},
         R"({"uptime_secs":9,"events_collected":4,"db_size_bytes":1,"last_sync":null,"active_collectors":["a"]})",
         R"("GetStatus")"},
        {"get_monitor_snapshot", Json::object(), {{"GetLiveSnapshot", status_alias}}, "error: unexpected response",
         R"("GetLiveSnapshot")"},
        {"get_monitor_snapshot", Json::object(),
         {{"GetLiveSnapshot",
           {{"reply", R"({"LiveSnapshot":{"active_window":"w","top_processes":[{"name":"p","cpu_percent":1}],"idle_seconds":0,"focus_state":"f"}})"}}}},
         R"({"active_window":"w","top_processes":[{"name":"p","cpu_percent":1.0}],"idle_seconds":0,"focus_state":"f"})",
         R"("GetLiveSnapshot")"},
        {"query_daemon_metrics", {{"fromTs", -10}, {"toTs", 20}},
         {{"QueryMetrics",
           {{"reply", R"({"MetricsResponse":[{"bucket_start":0,"bucket_seconds":60,"metric_type":"app","value_seconds":2,"value_count":1}]})"}}}},
         R"([{"bucket_start":0,"bucket_seconds":60,"metric_type":"app","app_name":null,"category":null,"productive":null,"value_seconds":2.0,"value_count":1}])",
         R"({"QueryMetrics":{"from_ts":-10,"to_ts":20,"metric_type":null}})"},
        {"query_daemon_metrics", {{"fromTs", 1}, {"toTs", 2}, {"metricType", "app"}},
         {{"QueryMetrics", {{"reply", R"({"MetricsResponse":[]})"}}}}, "[]",
         R"({"QueryMetrics":{"from_ts":1,"to_ts":2,"metric_type":"app"}})"},
        {"query_daemon_metrics", {{"fromTs", 1.5}, {"toTs", 2}}, Json::object(),
         "error: invalid args `fromTs` for command `query_daemon_metrics`: invalid type: floating point `1.5`, expected i64",
         ""},
        {"query_daemon_focus_sessions", {{"fromTs", 1}, {"toTs", 2}},
         {{"QueryFocusSessions", {{"reply", R"({"FocusSessionsResponse":[]})"}}}}, "[]",
         R"({"QueryFocusSessions":{"from_ts":1,"to_ts":2}})"},
        {"query_daemon_security_alerts", {{"fromTs", 1}, {"toTs", 2}, {"severity", nullptr}},
         {{"QuerySecurityAlerts",
           {{"reply", R"({"SecurityAlerts":[{"timestamp":3,"event_type":"e","severity":"low","alert":"a","metadata":{"k":[true]}}]})"}}}},
         R"([{"timestamp":3,"event_type":"e","severity":"low","alert":"a","metadata":{"k":[true]}}])",
         R"({"QuerySecurityAlerts":{"from_ts":1,"to_ts":2,"severity":null}})"},
        {"update_daemon_category", {{"appName", ""}, {"category", "work"}, {"productive", false}},
         {{"UpdateCategory", status_alias}}, R"("updated")",
         R"({"UpdateCategory":{"app_name":"","category":"work","productive":false}})"},
        {"update_daemon_category", {{"appName", "a"}, {"category", "c"}, {"productive", true}},
         {{"UpdateCategory", {{"reply", R"({"LiveSnapshot":{"active_window":"w","top_processes":[],"idle_seconds":0,"focus_state":"f"}})"}}}},
         "error: unexpected response", R"({"UpdateCategory":{"app_name":"a","category":"c","productive":true}})"},
        {"chat_with_daemon", {{"message", "hi\nthere"}, {"chatHistory", Json::array()}},
         {{"Chat", {{"reply", R"({"ChatResponse":{"response":"hello"}})"}}}},
         R"({"response":"hello","thinking":null,"refresh_tasks":null,"refresh_docs":null})",
         R"({"Chat":{"message":"hi\nthere","chat_history":[],"document_context":null}})"},
        {"chat_with_daemon",
         {{"message", "m"}, {"chatHistory", {{{"role", "user"}, {"message", "q"}, {"extra", 1}}, {"assistant", "a"}}}, {"documentContext", "doc"}},
         {{"Chat", {{"reply", R"({"ChatResponse":["r","t",true,false]})"}}}},
         R"({"response":"r","thinking":"t","refresh_tasks":true,"refresh_docs":false})",
         R"({"Chat":{"message":"m","chat_history":[{"role":"user","message":"q"},{"role":"assistant","message":"a"}],"document_context":"doc"}})"},
        {"chat_with_daemon", {{"message", "m"}}, Json::object(),
         "error: invalid args `chatHistory` for command `chat_with_daemon`: command chat_with_daemon missing required key chatHistory",
         ""},
        {"daemon_force_sync", Json::object(), {{"ForceSync", status_alias}}, R"("sync triggered")", R"("ForceSync")"},
        {"daemon_force_sync", Json::object(), {{"ForceSync", {{"reply", R"("Whatever")"}}}}, R"("sync triggered")",
         R"("ForceSync")"},
        {"daemon_force_sync", Json::object(), {{"ForceSync", {{"reply", R"({"Error":"sync failed"})"}}}},
         "error: sync failed", R"("ForceSync")"},
        {"get_monitor_status", Json::object(), {{"GetStatus", {{"reply", "{\"Status\":"}}}},
         "error: EOF while parsing a value at line 1 column 10", R"("GetStatus")"},
    };
    // One daemon serves all cases and its request log keeps growing, so the count before the call
    // is the baseline: unchanged for rejected arguments, exactly one more otherwise. The ASSERT
    // ends the whole test on a wrong count, since the last line could then belong to another case.
    for (const auto& c : cases) {
        daemon.set_script(c.script);
        size_t before = daemon.requests().size();
        EXPECT_EQ(call(c.command, c.args), c.result) << c.command << " " << c.args.dump();
        auto lines = daemon.requests();
        if (c.request.empty()) {
            EXPECT_EQ(lines.size(), before) << c.command << ": nothing may be sent";
        } else {
            ASSERT_EQ(lines.size(), before + 1) << c.command;
            EXPECT_EQ(lines.back(), c.request) << c.command;
        }
    }
}
