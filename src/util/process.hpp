// Running programs: posix_spawn with an argv (never a shell), every descriptor CLOEXEC, an
// optional time-out, a pidfd for kill, and every child reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.hpp"
#include "util/unique_fd.hpp"

namespace corvanta::process {

// "No such file or directory (os error 2)": the system error text with its number.
std::string os_error_text(int errnum);
// The error of a failed system call: os_error_text as its message, carrying `errnum`.
Error os_error(int errnum);

struct ExitStatus {
    int code = -1;    // exit code, or -1 when killed by a signal
    int signal = 0;   // terminating signal, or 0
    bool success() const { return signal == 0 && code == 0; }
};

struct RunOptions {
    std::optional<std::chrono::milliseconds> timeout;  // the child is killed when it runs longer
    std::string stdin_data;                            // written to the child's standard input
    std::optional<std::filesystem::path> cwd;
    std::vector<std::string> extra_env;                // "NAME=value" entries added to the environment
    bool capture_output = true;                        // false: output goes to /dev/null
};

struct Output {
    ExitStatus status;
    bool timed_out = false;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs argv[0] (looked up in PATH unless it contains a '/') to completion.
// Fails only when the program cannot be started; the error is os_error_text of the cause.
Expected<Output> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Finds a program in PATH as `which` would; empty when absent.
std::optional<std::filesystem::path> find_in_path(const std::string& program);

// Whether a spawned child keeps the caller's session or starts its own (setsid: a process
// group of its own without a controlling terminal), as detached launchers do.
enum class Session : uint8_t { Inherit, New };

struct SpawnOptions {
    std::optional<std::filesystem::path> cwd;
    Session session = Session::Inherit;
    std::vector<std::string> extra_env;
    bool pipe_stdin = false;
    bool pipe_stdout = true;
    bool pipe_stderr = true;
    // Streams that are not piped are the caller's own instead of /dev/null.
    bool inherit_unpiped = false;
};

// A running child process. Destroying the handle does not stop the child; it is reaped in the
// background when it ends.
class Child {
public:
    static Expected<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv,
                                                   const SpawnOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Pipe ends owned by the handle (-1 when not piped); the ints are lent, the handle keeps
    // them. take_* hands ownership to the caller.
    int stdin_fd() const { return stdin_fd_.get(); }
    int stdout_fd() const { return stdout_fd_.get(); }
    UniqueFd take_stdout_fd();
    UniqueFd take_stderr_fd();
    void close_stdin();

    // SIGKILL through the pidfd (no risk of hitting a recycled pid).
    Expected<void> kill();
    // Sends a signal through the pidfd.
    Expected<void> signal(int sig);
    // Waits for the end and reaps; the status is remembered for later calls.
    ExitStatus wait();
    // Reaps when ended, without waiting.
    std::optional<ExitStatus> try_wait();

private:
    Child() = default;
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_fd_;
    UniqueFd stdout_fd_;
    UniqueFd stderr_fd_;
    std::optional<ExitStatus> status_;
};

}  // namespace corvanta::process
