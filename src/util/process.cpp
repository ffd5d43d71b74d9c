#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace corvanta::process {

namespace fs = std::filesystem;

namespace {

// Gives -1 on failure, for example on a kernel without the call. UniqueFd treats that as holding
// nothing, and the callers then fall back to the plain pid.
int pidfd_open_compat(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// With a null siginfo the kernel fills in the same details as for kill.
int pidfd_send_signal_compat(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int p[2];
    // O_CLOEXEC is set as the pipe is made, so a program started by another thread at that moment
    // cannot inherit the ends. A stray write end there would hold back end-of-file.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end = UniqueFd(p[0]);
    write_end = UniqueFd(p[1]);
    return true;
}

// An exit with 3 gives code 3 and signal 0; death by SIGKILL leaves code at -1 and sets signal to
// 9.
ExitStatus decode_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

// Copies the caller's environment without the names that extra sets, then appends extra, so the
// child sees the new value and not two entries for one name.
std::vector<std::string> build_env(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        bool overridden = false;
        for (const auto& x : extra) {
            auto xeq = x.find('=');
            // Only the names before '=' are compared, and in full: "PATH=/x" replaces "PATH=/bin"
            // but leaves "PATHS=1" alone. An extra entry without '=' replaces nothing.
            if (xeq != std::string::npos && eq != std::string::npos && x.compare(0, xeq, entry, 0, eq) == 0 &&
                xeq == eq) {
                overridden = true;
                break;
            }
        }
        if (!overridden) env.push_back(std::move(entry));
    }
    for (const auto& x : extra) env.push_back(x);
    return env;
}

// Resolves the program as execvp would, so that a missing program is reported before spawning.
Expected<fs::path> resolve_program(const std::string& program) {
    if (program.empty()) return err(os_error_text(ENOENT));
    // A name with a slash is not checked here; posix_spawn reports it if missing. A relative one
    // is resolved in the child after the change to cwd.
    if (program.find('/') != std::string::npos) return fs::path(program);
    auto found = find_in_path(program);
    if (!found) return err(os_error_text(ENOENT));
    return *found;
}

// The parent's side of a new child: the write end of its input and the read ends of its output. An
// end that was not piped stays at -1.
struct Spawned {
    pid_t pid = -1;
    UniqueFd in, out, err;
};

Expected<Spawned> spawn_with_pipes(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd,
                                   const std::vector<std::string>& extra_env, bool pipe_in, bool pipe_out,
                                   bool pipe_err, Session session = Session::Inherit, bool inherit = false) {
    if (argv.empty()) return err(os_error_text(EINVAL));
    auto program = resolve_program(argv[0]);
    if (!program) return std::move(program).take_error();

    UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
    if ((pipe_in && !make_pipe(in_r, in_w)) || (pipe_out && !make_pipe(out_r, out_w)) ||
        (pipe_err && !make_pipe(err_r, err_w)))
        return err(os_error_text(errno));
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto route = [&](bool piped, const UniqueFd& pipe_end, int target) {
        if (piped) posix_spawn_file_actions_adddup2(&actions, pipe_end.get(), target);
        else if (!inherit) posix_spawn_file_actions_adddup2(&actions, devnull.get(), target);
    };
    route(pipe_in, in_r, STDIN_FILENO);
    route(pipe_out, out_w, STDOUT_FILENO);
    route(pipe_err, err_w, STDERR_FILENO);
    // A child gets its three standard streams only: a descriptor that a library opened without
    // CLOEXEC would otherwise live on in every program we start (and keep a pipe's reader waiting).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions (we ignore SIGPIPE ourselves) and mask.
    sigset_t def, empty;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (session == Session::New) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    auto env = build_env(extra_env);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return err(os_error_text(rc));

    Spawned s;
    s.pid = pid;
    s.in = std::move(in_w);
    s.out = std::move(out_r);
    s.err = std::move(err_r);
    return s;
}

// Reaps a child that nobody waits for any more, so it never stays a zombie.
void reap_in_background(pid_t pid) {
    // The thread takes the pid by value because the Child that owned it is being destroyed. It is
    // detached, so nobody has to join it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

std::string os_error_text(int errnum) {
    char buf[256];
    // This is the GNU strerror_r: it returns the text, which may be a static string and not buf,
    // so the returned pointer is the one to use.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(int errnum) { return Error{os_error_text(errnum), errnum}; }

std::optional<fs::path> find_in_path(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (::access(program.c_str(), X_OK) == 0) return fs::path(program);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The test is <= so that an empty last entry still counts: for "/bin:" the second round starts
    // at 5, the size, and looks in ".".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        fs::path candidate = fs::path(dir) / program;
        std::error_code ec;
        // Directories also pass the X_OK test, so the file type is checked as well. The error_code
        // form keeps an unreadable entry from throwing and the search goes on.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

Expected<Output> run(const std::vector<std::string>& argv, const RunOptions& options) {
    // With no data the child's input is /dev/null, so it reads end-of-file at once.
    bool pipe_in = !options.stdin_data.empty();
    auto spawned = spawn_with_pipes(argv, options.cwd, options.extra_env, pipe_in, options.capture_output,
                                    options.capture_output);
    if (!spawned) return std::move(spawned).take_error();
    Spawned s = std::move(spawned).value();
    // An ended child keeps its pid until it is reaped, so the pidfd still refers to this child
    // even if it has finished already.
    UniqueFd pidfd(pidfd_open_compat(s.pid));

    Output out;
    size_t written = 0;
    // A blocking write could stop here while the child is itself blocked on a full output pipe
    // that nobody reads.
    if (pipe_in) ::fcntl(s.in.get(), F_SETFL, O_NONBLOCK);
    auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                    : std::chrono::steady_clock::time_point::max();
    bool killed = false;
    char buf[65536];
    while (s.out.get() >= 0 || s.err.get() >= 0 || s.in.get() >= 0) {
        // There is room for the pidfd and three pipes. Closed ones are left out, and an index of
        // -1 marks them for the checks after poll.
        pollfd fds[4];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
        if (pidfd.get() >= 0) { idx_pid = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }
        if (s.out.get() >= 0) { idx_out = n; fds[n++] = {s.out.get(), POLLIN, 0}; }
        if (s.err.get() >= 0) { idx_err = n; fds[n++] = {s.err.get(), POLLIN, 0}; }
        if (s.in.get() >= 0) { idx_in = n; fds[n++] = {s.in.get(), POLLOUT, 0}; }
        int wait_ms = -1;
        if (options.timeout) {
            // The time left is worked out anew in each round, so the limit covers the rounds
            // together and output from the child does not extend it.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        int rc = ::poll(fds, n, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (rc == 0) {
            // Time-out: kill the child; its pipes close when it dies.
            if (pidfd.get() >= 0) pidfd_send_signal_compat(pidfd.get(), SIGKILL);
            else ::kill(s.pid, SIGKILL);
            killed = true;
            s.in.reset();
            s.out.reset();
            s.err.reset();
            break;
        }
        // Reads once per round, so that a blocking pipe cannot stall the loop after poll has
        // reported it. A hang-up must be read too, since data may still be buffered; only a read
        // of 0 or a real error closes the end.
        auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) sink.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(idx_out, s.out, out.stdout_text);
        drain(idx_err, s.err, out.stderr_text);
        if (idx_pid >= 0 && (fds[idx_pid].revents & POLLIN)) {
            // The child has ended. Take what its pipes hold now and stop: a grandchild (a browser
            // started by an opener, say) may keep the pipes open for a long time.
            for (UniqueFd* fd : {&s.out, &s.err}) {
                if (fd->get() < 0) continue;
                ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
                std::string& sink = fd == &s.out ? out.stdout_text : out.stderr_text;
                // Non-blocking reads stop at end-of-file, or at EAGAIN when another process still
                // holds the write end.
                for (;;) {
                    ssize_t got = ::read(fd->get(), buf, sizeof buf);
                    if (got > 0) sink.append(buf, static_cast<size_t>(got));
                    else if (got < 0 && errno == EINTR) continue;
                    else break;
                }
                fd->reset();
            }
            s.in.reset();
            break;
        }
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(s.in.get(), options.stdin_data.data() + written, options.stdin_data.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // A child that closed its input gives EPIPE here, which ends the feeding but is no
            // failure of the run. EAGAIN and EINTR just wait for the next round.
            if (w < 0 && errno != EAGAIN && errno != EINTR) s.in.reset();
            // Closing the pipe after the last byte is what lets a child that reads to end-of-file
            // finish.
            if (written >= options.stdin_data.size()) s.in.reset();
        }
    }
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.status = decode_status(status);
    out.timed_out = killed;
    return out;
}

Expected<std::unique_ptr<Child>> Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    auto spawned = spawn_with_pipes(argv, options.cwd, options.extra_env, options.pipe_stdin, options.pipe_stdout,
                                    options.pipe_stderr, options.session, options.inherit_unpiped);
    if (!spawned) return std::move(spawned).take_error();
    Spawned s = std::move(spawned).value();
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Child> child(new Child());
    child->pid_ = s.pid;
    child->pidfd_ = UniqueFd(pidfd_open_compat(s.pid));
    child->stdin_fd_ = std::move(s.in);
    child->stdout_fd_ = std::move(s.out);
    child->stderr_fd_ = std::move(s.err);
    return child;
}

Child::~Child() {
    // The pipe ends and the pidfd close with the handle; the child itself is left running.
    if (!status_ && pid_ > 0) reap_in_background(pid_);
}

// The moved-from member holds -1 afterwards, so stdout_fd() then gives -1 and the handle will not
// close the caller's descriptor.
UniqueFd Child::take_stdout_fd() { return std::move(stdout_fd_); }
UniqueFd Child::take_stderr_fd() { return std::move(stderr_fd_); }

void Child::close_stdin() { stdin_fd_.reset(); }

Expected<void> Child::signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so signalling stops here
    // with ESRCH.
    if (status_) return err(os_error_text(ESRCH));
    int rc = pidfd_.get() >= 0 ? pidfd_send_signal_compat(pidfd_.get(), sig) : ::kill(pid_, sig);
    if (rc != 0) return err(os_error_text(errno));
    return {};
}

Expected<void> Child::kill() { return signal(SIGKILL); }

ExitStatus Child::wait() {
    if (status_) return *status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            // If the child cannot be waited for, the default status (code -1, signal 0) is
            // remembered. It does not count as success, and it keeps the destructor from starting
            // a reaper.
            status_ = ExitStatus{};
            return *status_;
        }
    }
    status_ = decode_status(status);
    return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_) return status_;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs, so status_ stays empty. A status found
    // here is stored, and wait then returns it at once.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = decode_status(status);
    return status_;
}

}  // namespace corvanta::process
