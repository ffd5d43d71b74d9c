// End-to-end harness: the real host binary under the test display, loading fixture pages from a
// loopback HTTP server that stands in for the interface origin.
//
//   e2e::FixtureServer server;                       // 127.0.0.1, ephemeral port
//   auto host = e2e::Host::start(server);            // CORVANTA_INTERFACE_ORIGIN = the server
//   ASSERT_TRUE(server.wait_ready("main"));          // the harness page of the main window runs
//   auto v = server.eval("main", "return await ipc.invoke('get_update_status');");
//   ASSERT_TRUE(v.ok) << v.error;                    // v.value: the resolved value
//   server.eval("main", "await harness.listen('oauth-logout');");
//   auto ev = server.wait_event("main", "oauth-logout");
//
// Pages: "/" (and "/index.html") serve the harness page as window "main", "/meeting-overlay.html"
// as "meeting-overlay"; add_file() adds or replaces any path. The harness page runs the scripts
// queued by eval() as async function bodies with `ipc` (the page API, or undefined) and `harness`
// ({listen(event), post(kind, value)}) in scope, and posts back the value, or the rejection.
// Events a page listens to through harness.listen are posted back with their payload.
//
// Threads: the server answers on its own threads; every public call may be made from the test
// thread while pages talk to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.hpp"
#include "util/process.hpp"

namespace httplib {
class Server;
}

namespace corvanta::e2e {

using namespace std::chrono_literals;

// True when the tests can open windows (DISPLAY is set); tests GTEST_SKIP otherwise.
bool have_display();
// The host executable and the fixture directory of this build.
std::filesystem::path host_binary();
std::filesystem::path fixtures_dir();

struct EvalResult {
    bool ok = false;       // the body returned (true) or threw / the call rejected (false)
    Json value;            // the returned value, or the thrown value
    std::string error;     // harness failures (time-out, page gone) and the thrown value as text
};

struct PageEvent {
    std::string event;
    Json payload;
};

class FixtureServer {
public:
    FixtureServer();
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/"
    std::string origin() const;

    // Serves `content` at `path` ("/x.html") with the given content type.
    void add_file(const std::string& path, std::string content, std::string type = "text/html; charset=utf-8");

    // Waits until the page `page` has loaded and polls for scripts; true when it has.
    bool wait_ready(const std::string& page, std::chrono::milliseconds timeout = 30s);
    // Whether the page found the page API (window.__NUVIK_IPC__) when it loaded.
    bool page_has_api(const std::string& page);
    // Number of times the page has loaded (reloads count).
    int load_count(const std::string& page);
    // The address of the page's current document, as it reported it when it loaded.
    std::string href(const std::string& page);

    // Runs `body` (an async function body) in the page and waits for its outcome.
    EvalResult eval(const std::string& page, const std::string& body, std::chrono::milliseconds timeout = 20s);

    // Navigates the page to `url` once its acknowledgement has reached this server, then waits
    // until the new document has loaded and polls `target` (the server of `url`; this one when
    // the page stays on this origin). True when the new page is ready.
    bool navigate(const std::string& page, const std::string& url, FixtureServer& target,
                  std::chrono::milliseconds timeout = 30s);

    // Waits for an event posted by the page that satisfies `match` (any such event when empty),
    // counting also events that arrived before the call and were not taken yet.
    std::optional<PageEvent> wait_event(const std::string& page, const std::string& event,
                                        std::chrono::milliseconds timeout = 15s,
                                        std::function<bool(const Json&)> match = {});
    // Every event of that name received so far (taken or not).
    std::vector<PageEvent> events(const std::string& page, const std::string& event);

    // Paths requested so far, in order ("GET /"), for tests of what the host loads.
    std::vector<std::string> requests();

private:
    struct PageState {
        bool ready = false;
        bool has_api = false;
        int loads = 0;
        struct Job {
            uint64_t id = 0;
            std::string code;      // an async function body, or
            std::string navigate;  // a URL to go to after answering
        };
        std::deque<Job> jobs;
        // The page's current document (each load of the harness script names itself), and the
        // jobs handed to it that it has not answered yet: a document that goes away takes those
        // with it, so the next one gets them again.
        std::string instance;
        std::string href;
        std::map<uint64_t, Job> handed;
        std::map<uint64_t, EvalResult> results;
        std::vector<PageEvent> all_events;
        std::deque<PageEvent> pending_events;
    };
    void install_routes();
    PageState& page_locked(const std::string& page);
    EvalResult queue_and_wait(const std::string& page, PageState::Job job, std::chrono::milliseconds timeout);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t next_job_ = 1;
    std::map<std::string, PageState> pages_;
    std::map<std::string, std::pair<std::string, std::string>> files_;
    std::vector<std::string> requests_;
    bool stopping_ = false;
};

struct HostOptions {
    HostOptions(std::vector<std::string> env_ = {}, std::filesystem::path home_ = {}, std::filesystem::path cwd_ = {})
        : env(std::move(env_)), home(std::move(home_)), cwd(std::move(cwd_)) {}

    std::vector<std::string> env;  // extra "NAME=value" entries (override the defaults)
    // Private XDG directories under this folder (a fresh temporary folder when empty).
    std::filesystem::path home;
    // Working directory of the host (the home folder when empty).
    std::filesystem::path cwd;
    // The program to start (the host binary when empty), e.g. a link to it under another name.
    std::filesystem::path binary;
};

class Host {
public:
    // Starts the host with the interface origin on `server`, CORVANTA_TEST_SEAMS=1 and private
    // XDG config, data, cache and temporary directories.
    static std::unique_ptr<Host> start(FixtureServer& server, HostOptions options = {});
    // Stops the host (SIGTERM, then SIGKILL) and removes a temporary home. Fails the running
    // test when the host's standard error holds a sanitizer report, or when the host died by a
    // signal the harness did not send.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    pid_t pid() const;
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_dir() const;    // XDG_DATA_HOME
    std::filesystem::path config_dir() const;  // XDG_CONFIG_HOME
    // Standard output and error captured so far.
    std::string stdout_text();
    std::string stderr_text();
    // Waits for the host to end by itself; nullopt on time-out.
    std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    // The X11 window id of the host's top-level window titled `title` (via xdotool), or "".
    std::string x_window(const std::string& title = "Nuvik", std::chrono::milliseconds timeout = 10s);

private:
    Host() = default;
    void read_loop(UniqueFd fd, std::string* into);
    void send_signal(int sig);
    void check_how_it_ended();

    std::unique_ptr<process::Child> child_;
    std::filesystem::path home_;
    bool own_home_ = false;
    std::mutex output_mutex_;
    std::string stdout_;
    std::string stderr_;
    std::thread out_thread_;
    std::thread err_thread_;
    std::optional<process::ExitStatus> exit_;
    std::vector<int> signals_sent_;
};

// The first sanitizer report (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer) in
// `text` with what follows it, or "" when there is none.
std::string sanitizer_report(const std::string& text);

// Runs a helper program to completion (xprop, xdotool, ...) and returns its standard output.
std::string run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 10s);

// Polls `probe` until it returns true or the time runs out.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout = 10s,
                std::chrono::milliseconds step = 100ms);

}  // namespace corvanta::e2e
