/*
 * Runs a loopback web server that feeds scripts to pages, and a child process whose windows load
 * those pages. A test thread queues a job in a page's state and sleeps on the condition variable;
 * the page's long poll takes the job, its posted result lands in the same state, and the
 * notification wakes the test. Page states are shared between test and server threads under one
 * mutex per server. On the process side, two reader threads collect output until end of file, and
 * teardown joins them before it judges how the process ended. The server must be constructed
 * before the host, whose environment carries its origin.
 */
#include "tests/e2e/harness.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/wait.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

namespace corvanta::e2e {

namespace fs = std::filesystem;

namespace {

using corvanta::test_support::read_file;

// Matches the last extension exactly and with case: "harness.js" gives text/javascript, while
// "A.HTML" or a name without extension falls through to octet-stream.
std::string content_type_for(const fs::path& path) {
    auto ext = path.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    return "application/octet-stream";
}

}  // namespace

// A DISPLAY that is set but empty counts as no display.
bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

fs::path host_binary() { return CORVANTA_E2E_HOST_BINARY; }
fs::path fixtures_dir() { return CORVANTA_E2E_FIXTURES_DIR; }

// Order matters here: the routes exist before the first request can come in, and binding before
// the thread starts makes port_ known to origin() at once. The loop then holds the constructor
// until the server accepts, so that stop() in the destructor meets a running server.
FixtureServer::FixtureServer() : server_(std::make_unique<httplib::Server>()) {
    install_routes();
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FixtureServer::~FixtureServer() {
    {
        // Set under the mutex, so that a poll cannot test the flag, find it false and go to sleep
        // after the notification has already passed.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Wakes polls parked in /__harness/next before the server stops; otherwise each could hold its
    // server thread for the rest of its second, and the join with it.
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FixtureServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// An entry here wins over the built-in pages, because the catch-all route looks in files_ first.
// Adding the same path again replaces the content for later requests.
void FixtureServer::add_file(const std::string& path, std::string content, std::string type) {
    std::lock_guard lock(mutex_);
    files_[path] = {std::move(content), std::move(type)};
}

// The caller must hold mutex_. An unknown name gets a fresh, empty state, which lets a test queue
// work or wait for a page before it has loaded. States are not erased and map nodes do not move,
// so a reference stays valid while a wait releases the lock.
FixtureServer::PageState& FixtureServer::page_locked(const std::string& page) { return pages_[page]; }

void FixtureServer::install_routes() {
    auto& s = *server_;
    // The harness's own traffic is left out, so requests() shows what the page loads and not how
    // often it polled.
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
        if (req.path.rfind("/__harness/", 0) == 0) return;
        std::lock_guard lock(mutex_);
        requests_.push_back(req.method + " " + req.path);
    });
    s.Post("/__harness/ready", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_json(req.body);
        if (body && body->is_object()) {
            std::lock_guard lock(mutex_);
            auto& p = page_locked(body->value("page", ""));
            p.ready = true;
            p.has_api = body->value("hasApi", false);
            // navigate() detects a new document by this counter, since ready stays true after the
            // first load.
            p.loads += 1;
            // From here on, polls carrying the previous document's instance are answered with 204
            // instead of a job.
            p.instance = body->value("instance", "");
            p.href = body->value("href", "");
            // What the previous document took and never answered goes to this one, first.
            for (auto it = p.handed.rbegin(); it != p.handed.rend(); ++it) p.jobs.push_front(std::move(it->second));
            // Walking backwards while pushing to the front keeps id order: with 3 and 4 handed out
            // and 5 queued, 4 goes in first, then 3, giving 3, 4, 5. Clearing the map keeps the
            // moved-from entries from being queued again at the next load.
            p.handed.clear();
        }
        changed_.notify_all();
        res.set_content("{}", "application/json");
    });
    s.Get("/__harness/next", [this](const httplib::Request& req, httplib::Response& res) {
        std::string page = req.get_param_value("page");
        std::string instance = req.get_param_value("instance");
        std::unique_lock lock(mutex_);
        auto& p = page_locked(page);
        // A poll of a document that has gone (its request may outlive it) gets nothing.
        auto current = [&] { return p.instance == instance; };
        // Long poll: the lock is released while waiting, and the request ends after at most about
        // a second without work.
        changed_.wait_for(lock, 1s, [&] { return stopping_ || !current() || !p.jobs.empty(); });
        // Checked again because the wait also ends on time-out, on shutdown, or when a newer
        // document has reported in.
        if (!current() || p.jobs.empty()) {
            res.status = 204;
            return;
        }
        auto next = std::move(p.jobs.front());
        p.jobs.pop_front();
        // A copy is kept until the result arrives, so that a reload between taking the job and
        // answering it does not lose the job.
        p.handed[next.id] = next;
        Json job = Json::object();
        job["id"] = next.id;
        if (next.navigate.empty())
            job["code"] = next.code;
        else
            job["navigate"] = next.navigate;
        res.set_content(job.dump(), "application/json");
    });
    s.Post("/__harness/result", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_json(req.body);
        if (body && body->is_object()) {
            EvalResult r;
            r.ok = body->value("ok", false);
            r.value = body->contains("value") ? (*body)["value"] : Json();
            // A thrown string is used as it is, without quotes; any other value becomes its JSON
            // text, so a missing value reads "null".
            if (!r.ok) r.error = r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
            std::lock_guard lock(mutex_);
            auto& p = page_locked(body->value("page", ""));
            uint64_t id = body->value("id", uint64_t{0});
            // Once answered, the job must leave handed, or the next load would run it a second
            // time.
            p.handed.erase(id);
            // Ids are not reused, so an answer arriving after its caller gave up cannot be taken
            // for the answer to another job.
            p.results[id] = std::move(r);
        }
        changed_.notify_all();
        res.set_content("{}", "application/json");
    });
    s.Post("/__harness/event", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_json(req.body);
        if (body && body->is_object()) {
            PageEvent ev{body->value("event", ""), body->contains("payload") ? (*body)["payload"] : Json()};
            std::lock_guard lock(mutex_);
            auto& p = page_locked(body->value("page", ""));
            // Two records of one event: all_events keeps it for events(), while wait_event()
            // removes it from pending_events. The copy has to come before the move.
            p.all_events.push_back(ev);
            p.pending_events.push_back(std::move(ev));
        }
        changed_.notify_all();
        res.set_content("{}", "application/json");
    });
    // Matches every GET path, so it is registered after /__harness/next; the server tries handlers
    // in order of registration.
    s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            auto it = files_.find(req.path);
            if (it != files_.end()) {
                res.set_content(it->second.first, it->second.second.c_str());
                return;
            }
        }
        // Stays empty when no branch below applies, which ends in a 404. The fixture prefix is 10
        // characters long: "/fixtures/a/b.json" leaves "a/b.json" below the fixture directory.
        fs::path file;
        if (req.path == "/" || req.path == "/index.html" || req.path == "/meeting-overlay.html")
            file = fixtures_dir() / "harness" / "index.html";
        else if (req.path == "/__harness/harness.js")
            file = fixtures_dir() / "harness" / "harness.js";
        else if (req.path.rfind("/fixtures/", 0) == 0 && req.path.find("..") == std::string::npos)
            file = fixtures_dir() / req.path.substr(10);
        // With an error code, a missing file or a directory yields false rather than an exception,
        // and so a 404.
        std::error_code ec;
        if (file.empty() || !fs::is_regular_file(file, ec)) {
            res.status = 404;
            return;
        }
        res.set_content(read_file(file), content_type_for(file).c_str());
    });
}

// Tells only that some document has loaded at least once; after a reload it returns true
// immediately. To wait for a further load, compare load_count().
bool FixtureServer::wait_ready(const std::string& page, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return page_locked(page).ready; });
}

bool FixtureServer::page_has_api(const std::string& page) {
    std::lock_guard lock(mutex_);
    return page_locked(page).has_api;
}

int FixtureServer::load_count(const std::string& page) {
    std::lock_guard lock(mutex_);
    return page_locked(page).loads;
}

std::string FixtureServer::href(const std::string& page) {
    std::lock_guard lock(mutex_);
    return page_locked(page).href;
}

// May be called before the page has loaded: the job stays queued until the first poll, and that
// waiting time counts against the time-out.
EvalResult FixtureServer::eval(const std::string& page, const std::string& body, std::chrono::milliseconds timeout) {
    PageState::Job job;
    job.code = body;
    return queue_and_wait(page, std::move(job), timeout);
}

EvalResult FixtureServer::queue_and_wait(const std::string& page, PageState::Job job, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    uint64_t id = next_job_++;
    job.id = id;
    page_locked(page).jobs.push_back(std::move(job));
    changed_.notify_all();
    // The predicate looks for this id alone, so several threads can wait on the same page, each
    // woken by every change and each taking its own result.
    bool done = changed_.wait_for(lock, timeout, [&] { return page_locked(page).results.count(id) > 0; });
    if (!done) {
        // Abandoned: no later document runs it.
        auto& p = page_locked(page);
        // The job is in handed if a poll took it and in jobs if not, so both are cleared. A
        // document that already holds the script may still finish it.
        p.handed.erase(id);
        std::erase_if(p.jobs, [id](const PageState::Job& j) { return j.id == id; });
        EvalResult r;
        r.error = "harness: no answer from page " + page + " within " + std::to_string(timeout.count()) + " ms";
        return r;
    }
    auto& results = page_locked(page).results;
    EvalResult r = std::move(results[id]);
    results.erase(id);
    return r;
}

bool FixtureServer::navigate(const std::string& page, const std::string& url, FixtureServer& target,
                             std::chrono::milliseconds timeout) {
    // One deadline covers both steps: if the acknowledgement takes 4 s of 30 s, 26 s remain for
    // the load.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Read before the job is queued. Read later, a quick load could already be counted, and the
    // wait below would look for one more that does not come.
    int loads_before = target.load_count(page);
    PageState::Job job;
    job.navigate = url;
    if (!queue_and_wait(page, std::move(job), timeout).ok) return false;
    // The new document reports to the target server, so its mutex and condition variable are the
    // ones to wait on. No other server lock is held at this point, which also makes it work when
    // target is this server.
    std::unique_lock lock(target.mutex_);
    return target.changed_.wait_until(lock, deadline, [&] { return target.page_locked(page).loads > loads_before; });
}

std::optional<PageEvent> FixtureServer::wait_event(const std::string& page, const std::string& event,
                                                   std::chrono::milliseconds timeout,
                                                   std::function<bool(const Json&)> match) {
    std::unique_lock lock(mutex_);
    std::optional<PageEvent> found;
    // The predicate does the taking: it removes the oldest matching event and leaves the others
    // pending. It runs once before any sleep, so earlier events count. `match` is called with
    // mutex_ held and must not call back into this server, as the mutex is not recursive.
    changed_.wait_for(lock, timeout, [&] {
        auto& pending = page_locked(page).pending_events;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->event == event && (!match || match(it->payload))) {
                found = std::move(*it);
                pending.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<PageEvent> FixtureServer::events(const std::string& page, const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<PageEvent> out;
    for (const auto& e : page_locked(page).all_events)
        if (e.event == event) out.push_back(e);
    return out;
}

std::vector<std::string> FixtureServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// ---- host -------------------------------------------------------------------------------

std::unique_ptr<Host> Host::start(FixtureServer& server, HostOptions options) {
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<Host> host(new Host());
    if (options.home.empty()) {
        fs::path base = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string templ = (base / "nuvik-e2e-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable buffer. On failure own_home_ is
        // still false, so the destructor deletes nothing.
        if (!mkdtemp(templ.data())) return nullptr;
        host->home_ = templ;
        host->own_home_ = true;
    } else {
        // A folder given by the caller outlives this Host, so a second host can be started on the
        // data of the first.
        host->home_ = options.home;
    }
    for (const char* d : {"config", "data", "cache", "tmp"}) fs::create_directories(host->home_ / d);
    std::vector<std::string> env = {
        "CORVANTA_INTERFACE_ORIGIN=" + server.origin(),
        "CORVANTA_TEST_SEAMS=1",
        "XDG_CONFIG_HOME=" + (host->home_ / "config").string(),
        "XDG_DATA_HOME=" + (host->home_ / "data").string(),
        "XDG_CACHE_HOME=" + (host->home_ / "cache").string(),
        "TMPDIR=" + (host->home_ / "tmp").string(),
    };
    // In sanitizer builds the leak check needs whole stacks: GTK, GLib and WebKit are built without
    // frame pointers, so the fast unwinder stops inside them and no suppression could name the
    // library code that made an allocation.
    if (const char* asan = std::getenv("ASAN_OPTIONS"); asan && *asan)
        env.push_back(std::string("ASAN_OPTIONS=") + asan + ":fast_unwind_on_malloc=0");
    for (auto& e : options.env) env.push_back(e);
    process::SpawnOptions spawn;
    spawn.extra_env = std::move(env);
    spawn.cwd = options.cwd.empty() ? host->home_ : options.cwd;
    auto child = process::Child::spawn({(options.binary.empty() ? host_binary() : options.binary).string()}, spawn);
    // Destroying the half-built Host here also removes the temporary home, if one was made.
    if (!child) return nullptr;
    host->child_ = std::move(child).value();
    // Each stream has its own reader, so a full pipe on one cannot stall the host while the other
    // is being read. The threads hold plain pointers into the Host; that works because it cannot
    // be copied or moved and its destructor joins them.
    Host* h = host.get();
    host->out_thread_ = std::thread(&Host::read_loop, h, host->child_->take_stdout_fd(), &h->stdout_);
    host->err_thread_ = std::thread(&Host::read_loop, h, host->child_->take_stderr_fd(), &h->stderr_);
    return host;
}

void Host::read_loop(UniqueFd fd, std::string* into) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file, reached when the write end is closed everywhere; a read error also
        // ends the loop.
        if (n <= 0) break;
        // Locked only for the append. Holding the mutex across the blocking read would make
        // stdout_text() wait for the host's next output.
        std::lock_guard lock(output_mutex_);
        into->append(buf, static_cast<size_t>(n));
    }
}

void Host::send_signal(int sig) {
    // Recorded so that check_how_it_ended() can tell a death the harness caused from a crash.
    signals_sent_.push_back(sig);
    if (sig == SIGKILL) (void)child_->kill();
    else (void)child_->signal(sig);
}

Host::~Host() {
    // With exit_ set the process has already been reaped, and its pid may belong to another
    // process, so no signal is sent.
    if (child_ && !exit_) {
        send_signal(SIGTERM);
        // Room for an orderly exit, which in sanitizer builds includes the leak check.
        if (!wait_exit(20s)) {
            send_signal(SIGKILL);
            exit_ = child_->wait();
        }
    }
    // Joined before the check below, so that stderr_ is complete and can be read without the lock.
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    if (child_) check_how_it_ended();
    // Last, when the process has ended and no longer writes into the folder.
    if (own_home_) {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
}

// Requires both reader threads to have been joined. After a SIGTERM from the harness, death by
// signal 15 passes while death by signal 11 fails the test. A nonzero exit code is not reported
// here; a test that cares must look at wait_exit(). Of a long error output only the last 8000
// characters are shown.
void Host::check_how_it_ended() {
    std::string report = sanitizer_report(stderr_);
    if (!report.empty()) ADD_FAILURE() << "the host's standard error holds a sanitizer report:\n" << report;
    if (exit_ && exit_->signal != 0 &&
        std::find(signals_sent_.begin(), signals_sent_.end(), exit_->signal) == signals_sent_.end())
        ADD_FAILURE() << "the host died by signal " << exit_->signal << " (" << strsignal(exit_->signal)
                      << "), which the harness did not send; its standard error:\n"
                      << stderr_.substr(stderr_.size() > 8000 ? stderr_.size() - 8000 : 0);
}

std::string sanitizer_report(const std::string& text) {
    static const char* const kMarkers[] = {
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "SUMMARY: UndefinedBehaviorSanitizer",
        ": runtime error: ",
    };
    // npos is the largest size_t, so std::min ignores markers that are absent and keeps the
    // earliest one found.
    size_t first = std::string::npos;
    for (const char* marker : kMarkers) first = std::min(first, text.find(marker));
    if (first == std::string::npos) return "";
    // Backs up to the start of the line, because the source position stands before the marker: in
    // "ok\na.cpp:3:5: runtime error: x" the newline is at 2, so the report begins at 3 with
    // "a.cpp". At most 16000 characters are returned.
    size_t line = text.rfind('\n', first);
    size_t begin = line == std::string::npos ? 0 : line + 1;
    return text.substr(begin, 16000);
}

pid_t Host::pid() const { return child_ ? child_->pid() : -1; }
fs::path Host::data_dir() const { return home_ / "data"; }
fs::path Host::config_dir() const { return home_ / "config"; }

// Returns a copy, since the reader thread may append to the string as soon as the lock is
// released.
std::string Host::stdout_text() {
    std::lock_guard lock(output_mutex_);
    return stdout_;
}

std::string Host::stderr_text() {
    std::lock_guard lock(output_mutex_);
    return stderr_;
}

std::optional<process::ExitStatus> Host::wait_exit(std::chrono::milliseconds timeout) {
    // The status of a child can be collected only once, so it is kept in exit_ and later calls,
    // including the destructor's, get the same answer.
    if (exit_) return exit_;
    // Looked at once at least, so that a zero time-out still sees a host that has ended.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto s = child_->try_wait()) {
            exit_ = s;
            return exit_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// A single look without sleeping. If the host has ended, this also stores its exit status.
bool Host::running() { return !wait_exit(0ms); }

std::string Host::x_window(const std::string& title, std::chrono::milliseconds timeout) {
    std::string id;
    eventually(
        [&] {
            // The title goes into an anchored regular expression: "Nuvik" does not match "Nuvik
            // Settings", and special characters in a title would act as pattern syntax. With
            // --all, both pid and name must match.
            std::string out = run_tool({"xdotool", "search", "--all", "--pid", std::to_string(pid()), "--name",
                                        "^" + title + "$"});
            std::istringstream lines(out);
            std::string line;
            while (std::getline(lines, line)) {
                if (line.empty()) continue;
                // The window with a WM frame is the one the user sees.
                std::string state = run_tool({"xprop", "-id", line, "_NET_FRAME_EXTENTS"});
                // xprop prints "_NET_FRAME_EXTENTS(CARDINAL) = ..." when the property is set and a
                // message without "=" when it is not.
                if (state.find("=") != std::string::npos) {
                    id = line;
                    return true;
                }
            }
            return false;
        },
        timeout, 200ms);
    return id;
}

std::string run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    process::RunOptions options;
    options.timeout = timeout;
    auto out = process::run(argv, options);
    // A program that could not be run gives the same empty string as one that printed nothing, so
    // polling callers simply try again.
    return out ? out->stdout_text : std::string();
}

bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    return test_support::wait_until(probe, timeout, step);
}

}  // namespace corvanta::e2e
