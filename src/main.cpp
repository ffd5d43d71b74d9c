// Process entry: make the standard streams and SIGPIPE safe, return large heap blocks to the
// system when they are freed, then hand over to run().
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "lib.hpp"
#include "util/large_blocks.hpp"

namespace {

// Reopens a closed standard descriptor on /dev/null, so later opens never land on 0, 1 or 2.
void ensure_std_fd(int fd, int flags) {
    if (fcntl(fd, F_GETFD) != -1) return;
    int n = open("/dev/null", flags);
    if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
    }
}

}  // namespace

int main() {
    ensure_std_fd(STDIN_FILENO, O_RDONLY);
    ensure_std_fd(STDOUT_FILENO, O_WRONLY);
    ensure_std_fd(STDERR_FILENO, O_WRONLY);
    signal(SIGPIPE, SIG_IGN);
    corvanta::return_large_blocks_when_freed();
    // The shortcut service uses Xlib on its own thread beside GDK.
    XInitThreads();
    corvanta::run();
}
