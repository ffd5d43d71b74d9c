// Running part of a test in a forked child, for a check that changes what a process may do (its
// user, its file-size limit, its filters or namespaces, its environment) without changing the
// test process. Call it before the test starts threads of its own: only the calling thread goes on
// in the child.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace corvanta::test_support {

struct ForkedChild {
    bool started = false;  // the pipe and the fork worked
    std::string output;    // what `body` returned (nothing when the child ended inside it)
    int status = 0;        // the child's wait status

    bool exited_with(int code) const { return started && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs `body` in a forked child, which sends back the text `body` returns and ends with exit code
// 0; `body` may also end the child itself with `_exit`. Waits for the child.
inline ForkedChild run_forked(const std::function<std::string()>& body) {
    ForkedChild child;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return child;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return child;
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = body();
        for (std::size_t sent = 0; sent < out.size();) {
            ssize_t n = ::write(fds[1], out.data() + sent, out.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    child.started = true;
    ::close(fds[1]);
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buf, sizeof buf)) > 0) child.output.append(buf, static_cast<std::size_t>(got));
    ::close(fds[0]);
    while (::waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
    }
    return child;
}

// The text `body` returned in the child; nullopt when no child could be started.
inline std::optional<std::string> text_of_forked_child(const std::function<std::string()>& body) {
    auto child = run_forked(body);
    if (!child.started) return std::nullopt;
    return std::move(child.output);
}

}  // namespace corvanta::test_support
