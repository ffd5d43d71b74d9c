/*
 * Starts allowed helper programs and turns their output and their end into a stream of events.
 * spawn_to() creates the process and hands its pipes, a pidfd and the sink to a detached thread
 * running read_child(), which sends lines as they come and Terminated last. The ChildHandle and
 * that thread share one ChildCore, whose mutex covers the calls made on the process object.
 * spawn() feeds the sink into an EventChannel for native callers, while the interface commands
 * emit the events through the App and keep the handles in a Registry keyed by id.
 */
#include "shell/services/shell_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "shell/core/args.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"
#include "util/url.hpp"

namespace corvanta::shell_service {

namespace fs = std::filesystem;

// ---- event channel ----------------------------------------------------------------------------

class EventChannel {
public:
    // The lock is released before the notify, so the woken receiver does not run straight into a
    // held mutex.
    void push(CommandEvent event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        cv_.notify_one();
    }
    void close() {
        {
            // Set under the mutex so that a receiver between testing its condition and going to
            // sleep cannot miss it.
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    std::optional<CommandEvent> recv() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !events_.empty() || closed_; });
        // The queue is tested, not closed_, so events pushed before close() are still handed out;
        // nullopt comes only once they are used up.
        if (events_.empty()) return std::nullopt;
        CommandEvent e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<CommandEvent> events_;
    bool closed_ = false;
};

std::optional<CommandEvent> EventReceiver::recv() { return channel_ ? channel_->recv() : std::nullopt; }

// ---- child ------------------------------------------------------------------------------------

struct ChildCore {
    std::mutex mutex;  // guards every call on `child`
    std::unique_ptr<process::Child> child;
    pid_t pid = -1;
    std::atomic<bool> ended{false};
};

namespace {

// Starts at 1, which leaves 0 as the "not set yet" value of the id slot in spawn_command().
std::atomic<uint64_t> g_next_id{1};

// A failed call yields -1, which callers see as get() < 0 and treat as "no pidfd".
UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Sets exactly one field: signal 9 gives {signal 9, no code}, exit code 0 gives {code 0, no
// signal}.
Termination termination_of(const process::ExitStatus& s) {
    Termination t;
    if (s.signal != 0) t.signal = s.signal;
    else t.code = s.code;
    return t;
}

// Splits one stream into lines ("\n", with a "\r" before it removed).
struct LineSplitter {
    UniqueFd fd;
    CommandEvent::Kind kind;
    std::string partial;

    // Keeps an unfinished line in `partial` between reads. With "ab" held and "c\r\nde" read, the
    // newline is at 4, "abc\r" goes to emit() and leaves it as "abc", start becomes 5 and "de"
    // stays for the next call. One erase at the end avoids shifting the buffer for each line.
    void feed(const char* data, size_t n, const std::function<void(CommandEvent)>& sink) {
        partial.append(data, n);
        size_t start = 0;
        while (true) {
            size_t nl = partial.find('\n', start);
            if (nl == std::string::npos) break;
            emit(partial.substr(start, nl - start), sink);
            start = nl + 1;
        }
        partial.erase(0, start);
    }
    // Sends a last line that had no newline, then closes the pipe. The negative fd takes the
    // stream out of the poll set, and a second call finds nothing left to send.
    void finish(const std::function<void(CommandEvent)>& sink) {
        if (!partial.empty()) emit(std::move(partial), sink);
        partial.clear();
        fd.reset();
    }
    void emit(std::string line, const std::function<void(CommandEvent)>& sink) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        CommandEvent e;
        e.kind = kind;
        e.data = std::move(line);
        sink(std::move(e));
    }
    // Reads what is there; false at the end of the stream or on an error.
    bool read_some(const std::function<void(CommandEvent)>& sink) {
        char buf[8192];
        while (true) {
            // One successful read per call: poll() reports the pipe again while bytes remain, so a
            // busy stream does not keep the other one waiting.
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                feed(buf, static_cast<size_t>(n), sink);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            return false;
        }
    }
    // The pipe is made non-blocking first, so the loop stops at EAGAIN when it is empty but some
    // process still holds the write end; a blocking read would hang there. A stream that finish()
    // has closed is skipped.
    void drain(const std::function<void(CommandEvent)>& sink) {
        if (fd.get() < 0) return;
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        char buf[8192];
        while (true) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) feed(buf, static_cast<size_t>(n), sink);
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
    }
};

// The reader of one child: output lines until the process ends (or both pipes close and it
// then ends), then the Terminated event.
void read_child(std::shared_ptr<ChildCore> core, UniqueFd out_fd, UniqueFd err_fd, UniqueFd pidfd,
                std::function<void(CommandEvent)> sink) {
    LineSplitter out{std::move(out_fd), CommandEvent::Kind::Stdout, {}};
    LineSplitter er{std::move(err_fd), CommandEvent::Kind::Stderr, {}};
    bool exited = false;
    while (!exited && (out.fd.get() >= 0 || er.fd.get() >= 0 || pidfd.get() >= 0)) {
        pollfd fds[3];
        int n = 0, i_out = -1, i_err = -1, i_pid = -1;
        // Closed descriptors are left out, so positions shift: with stdout closed, stderr is at 0,
        // the pidfd at 1 and i_out stays -1. The i_ variables remember where each one went.
        if (out.fd.get() >= 0) { i_out = n; fds[n++] = {out.fd.get(), POLLIN, 0}; }
        if (er.fd.get() >= 0) { i_err = n; fds[n++] = {er.fd.get(), POLLIN, 0}; }
        if (pidfd.get() >= 0) { i_pid = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }
        // A pidfd becomes readable when the process ends, so with one there is no need for a
        // timeout.
        int rc = ::poll(fds, static_cast<nfds_t>(n), pidfd.get() >= 0 ? -1 : 50);
        if (rc < 0) {
            if (errno == EINTR) continue;
            CommandEvent e;
            e.kind = CommandEvent::Kind::Error;
            e.data = process::os_error_text(errno);
            sink(std::move(e));
            break;
        }
        // Hang-up counts as readable because buffered bytes may remain; read_some() returns false
        // only at the real end. finish() must then close the fd, or poll() would report the
        // hang-up at once on every round.
        if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR)) && !out.read_some(sink)) out.finish(sink);
        if (i_err >= 0 && (fds[i_err].revents & (POLLIN | POLLHUP | POLLERR)) && !er.read_some(sink)) er.finish(sink);
        if (i_pid >= 0 && (fds[i_pid].revents & POLLIN)) exited = true;
        if (pidfd.get() < 0 && out.fd.get() < 0 && er.fd.get() < 0) {
            // Without a pidfd: poll the process once its pipes have closed.
            std::lock_guard lock(core->mutex);
            if (core->child->try_wait()) exited = true;
        }
    }
    // What the pipes still hold belongs before the end; a grandchild may keep them open, so
    // nothing more is waited for.
    out.drain(sink);
    // These four calls keep their order: the rest of the pipe goes through feed() first, then
    // finish() sends what has no newline. Reversed, finish() would close the fd with output still
    // unread.
    er.drain(sink);
    out.finish(sink);
    er.finish(sink);
    process::ExitStatus status;
    {
        // Locked because running() and kill() may be using the same process object from other
        // threads.
        std::lock_guard lock(core->mutex);
        status = core->child->wait();
    }
    // Set before Terminated is sent, so code reacting to that event already gets false from
    // running().
    core->ended = true;
    pidfd.reset();
    CommandEvent done;
    done.kind = CommandEvent::Kind::Terminated;
    done.termination = termination_of(status);
    sink(std::move(done));
}

// The link names the running binary itself, so the result depends neither on the working directory
// nor on argv[0].
Expected<fs::path> own_executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err("failed to get the current executable: " + process::os_error_text(ec.value()));
    return exe.parent_path();
}

std::string base_name(std::string_view entry) {
    auto slash = entry.rfind('/');
    return std::string(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
}

// A child may print any bytes, while JSON strings have to be valid UTF-8.
std::string lossy(const std::string& bytes) { return url::to_valid_utf8(bytes); }

// ---- the interface commands ---------------------------------------------------------------------

struct Registry {
    // Guards `children`, which is touched by both commands and, through the sink, by the reader
    // threads. An entry leaves on kill or on Terminated, whichever comes first.
    std::mutex mutex;
    std::map<uint64_t, std::unique_ptr<ChildHandle>> children;
};

Json event_payload(uint64_t id, const CommandEvent& e) {
    Json p = Json::object();
    p["id"] = id;
    switch (e.kind) {
        case CommandEvent::Kind::Stdout: p["event"] = "Stdout"; p["payload"] = lossy(e.data); break;
        case CommandEvent::Kind::Stderr: p["event"] = "Stderr"; p["payload"] = lossy(e.data); break;
        case CommandEvent::Kind::Error: p["event"] = "Error"; p["payload"] = e.data; break;
        case CommandEvent::Kind::Terminated: {
            Json t = Json::object();
            // Absent values become null, so a clean exit reads {code: 0, signal: null}.
            t["code"] = e.termination.code ? Json(*e.termination.code) : Json(nullptr);
            t["signal"] = e.termination.signal ? Json(*e.termination.signal) : Json(nullptr);
            p["event"] = "Terminated";
            p["payload"] = std::move(t);
            break;
        }
    }
    return p;
}

Expected<Json> spawn_command(App& app, const std::shared_ptr<Registry>& registry, Invocation& inv) {
    CV_TRY(program, arg<std::string>(inv, "program"));
    CV_TRY(args, opt_arg<std::vector<std::string>>(inv, "args"));
    CV_TRY(command, sidecar(app.config(), program));
    if (args) command.args = std::move(*args);
    // The id is known only after the start; the sink waits for it through a shared slot.
    auto id_slot = std::make_shared<std::atomic<uint64_t>>(0);
    // Held weakly so that the reader thread of a long-lived child does not keep the registry, and
    // the handles in it, alive.
    std::weak_ptr<Registry> weak = registry;
    App* app_ptr = &app;
    auto started = std::make_shared<std::promise<void>>();
    // A shared future, because the sink is stored in a std::function and must be copyable, and
    // because it waits again for each event.
    auto started_future = started->get_future().share();
    auto sink = [app_ptr, id_slot, weak, started_future](CommandEvent e) {
        // Holds the reader thread back until the command has stored the id and the registry entry.
        // Otherwise a fast child could report under id 0, or its Terminated could erase before the
        // entry is added and leave it there for good.
        started_future.wait();
        uint64_t id = id_slot->load();
        (void)app_ptr->emit("shell://child", event_payload(id, e));
        if (e.kind == CommandEvent::Kind::Terminated) {
            if (auto r = weak.lock()) {
                std::lock_guard lock(r->mutex);
                r->children.erase(id);
            }
        }
    };
    auto child = spawn_to(command, sink);
    if (!child) {
        started->set_value();
        return std::move(child).take_error();
    }
    uint64_t id = (*child)->id();
    id_slot->store(id);
    {
        std::lock_guard lock(registry->mutex);
        registry->children.emplace(id, std::move(child).value());
    }
    // Must follow both the id store and the emplace, since it lets the waiting sink go.
    started->set_value();
    return Json(id);
}

Expected<Json> kill_command(const std::shared_ptr<Registry>& registry, Invocation& inv) {
    CV_TRY(id, arg<uint64_t>(inv, "pid"));
    // The handle is moved out under the lock and killed after its release, so other commands and
    // sinks are not held up. A second kill of the same id finds no entry and fails; the later
    // erase on Terminated then does nothing.
    std::unique_ptr<ChildHandle> handle;
    {
        std::lock_guard lock(registry->mutex);
        auto it = registry->children.find(id);
        if (it == registry->children.end()) return err("no child process " + std::to_string(id) + " of this shell");
        handle = std::move(it->second);
        registry->children.erase(it);
    }
    CV_TRY_VOID(ChildHandle::kill(std::move(handle)));
    return Json(nullptr);
}

}  // namespace

// ---- public API -----------------------------------------------------------------------------------

std::string describe(const Termination& t) {
    auto part = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("none"); };
    return "code " + part(t.code) + ", signal " + part(t.signal);
}

// The reader thread holds the core too, so the process object outlives the handle and its end is
// still collected.
ChildHandle::~ChildHandle() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->child->close_stdin();
}

pid_t ChildHandle::pid() const { return core_->pid; }

bool ChildHandle::running() const {
    // The flag answers without the lock once the reader is done; before that, try_wait() can see
    // an end the reader has not handled yet.
    if (core_->ended) return false;
    std::lock_guard lock(core_->mutex);
    return !core_->child->try_wait().has_value();
}

Expected<void> ChildHandle::kill(std::unique_ptr<ChildHandle> handle) {
    if (!handle) return {};
    // The core is copied out because the handle goes first: its destructor takes the same
    // non-recursive mutex, so resetting it under the lock below would deadlock.
    auto core = handle->core_;
    handle.reset();  // closes standard input
    std::lock_guard lock(core->mutex);
    if (core->child->try_wait()) return {};
    return core->child->kill();
}

Expected<fs::path> sidecar_dir() {
    if (auto dir = env_nonempty("CORVANTA_SIDECAR_DIR")) return fs::path(*dir);
    return own_executable_dir();
}

Expected<SidecarCommand> sidecar(const AppConfig& config, std::string_view program) {
    for (const auto& entry : config.external_bin) {
        std::string name = base_name(entry);
        // The entry "binaries/x" matches "binaries/x" and "x", and both give the sidecar directory
        // plus "x". An entry ending in a slash has no base name and is skipped.
        if (name.empty() || (program != entry && program != name)) continue;
        CV_TRY(dir, sidecar_dir());
        return SidecarCommand{dir / name, {}};
    }
    return err("program " + std::string(program) + " is not an allowed sidecar");
}

Expected<std::unique_ptr<ChildHandle>> spawn_to(const SidecarCommand& command,
                                                std::function<void(CommandEvent)> sink) {
    std::vector<std::string> argv{command.program.string()};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    process::SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    // A failure returns here, before the thread exists, so the sink is never called for a process
    // that did not start.
    CV_TRY(child, process::Child::spawn(argv, options));
    auto core = std::make_shared<ChildCore>();
    core->pid = child->pid();
    UniqueFd out_fd(child->take_stdout_fd());
    UniqueFd err_fd(child->take_stderr_fd());
    // Our own pidfd to notice the end without reaping; the child is ours and unreaped, so its
    // pid cannot have been reused yet.
    UniqueFd pidfd = open_pidfd(core->pid);
    if (pidfd.get() >= 0) ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    // Has to be in place before the thread starts, because read_child() uses core->child.
    core->child = std::move(child);
    uint64_t id = g_next_id++;
    std::thread(read_child, core, std::move(out_fd), std::move(err_fd), std::move(pidfd), std::move(sink))
        .detach();
    return std::make_unique<ChildHandle>(core, id);
}

Expected<SpawnedChild> spawn(const SidecarCommand& command) {
    auto channel = std::make_shared<EventChannel>();
    auto sink = [channel](CommandEvent e) {
        bool last = e.kind == CommandEvent::Kind::Terminated;
        // Terminated is pushed before the channel closes, so recv() returns it first and nullopt
        // afterwards.
        channel->push(std::move(e));
        if (last) channel->close();
    };
    CV_TRY(child, spawn_to(command, sink));
    return SpawnedChild{EventReceiver(channel), std::move(child)};
}

void install(ipc::PlatformCommands& commands, App& app) {
    // One registry shared by both bodies, so kill finds what spawn has stored.
    auto registry = std::make_shared<Registry>();
    App* app_ptr = &app;
    commands.register_body("shell", "spawn", Pool::Blocking, [app_ptr, registry](Invocation& inv) {
        return spawn_command(*app_ptr, registry, inv);
    });
    commands.register_body("shell", "kill", Pool::Blocking, [registry](Invocation& inv) { return kill_command(registry, inv); });
}

}  // namespace corvanta::shell_service
