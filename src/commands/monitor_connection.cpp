/*
 * Carries one request to the daemon and one response line back over a non-blocking Unix socket.
 * The deadline is fixed once at the start, and connecting, writing and reading all draw on it, so
 * a slow step leaves less time for the next. Each system call is tried first and poll() is used
 * only when it would block. The order matters: the path length is checked before the address is
 * filled, and the peer's user before any request byte is sent. The socket path and the limits are
 * worked out anew for each request.
 */
#include "commands/monitor_connection.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

#ifndef CORVANTA_MONITOR_PROBE_TIMEOUT_MS
// This and the next three values are build defaults; limits_for prefers a usable environment
// variable of the same name.
#define CORVANTA_MONITOR_PROBE_TIMEOUT_MS 5000
#endif
#ifndef CORVANTA_MONITOR_QUERY_TIMEOUT_MS
#define CORVANTA_MONITOR_QUERY_TIMEOUT_MS 30000
#endif
#ifndef CORVANTA_MONITOR_CHAT_TIMEOUT_MS
#define CORVANTA_MONITOR_CHAT_TIMEOUT_MS 300000
#endif
#ifndef CORVANTA_MONITOR_MAX_REPLY_BYTES
// 64 * 1024 * 1024 bytes, the same as the default in ExchangeLimits.
#define CORVANTA_MONITOR_MAX_REPLY_BYTES 67108864
#endif

namespace corvanta::monitor {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNotReachable = "daemon not reachable: ";
// The array must also hold the terminating NUL, so the longest usable path has 107 bytes.
constexpr size_t kSunPathSize = sizeof(sockaddr_un{}.sun_path);  // 108
constexpr size_t kReadChunk = 8192;

// The destructor body runs before the member `fd` is destroyed, so the descriptor is still open
// when shutdown() is called. A failed socket() leaves a negative value, which is skipped.
struct SocketFd {
    UniqueFd fd;
    explicit SocketFd(int f) : fd(f) {}
    // The sending direction is shut down only now, after the response was read; then it closes.
    ~SocketFd() {
        if (fd.get() >= 0) ::shutdown(fd.get(), SHUT_WR);
    }
};


std::optional<std::string> passwd_home_of_real_user() {
    auto home = paths::passwd_home();
    if (!home) return std::nullopt;
    return home->string();
}

int64_t env_ms(const char* name, int64_t fallback) { return env_positive(name).value_or(fallback); }

// Rounds down to whole milliseconds, so 0.4 ms left gives 0 and poll() returns at once. The upper
// cap keeps the value inside the int that poll() takes; a negative value would make it wait
// without limit.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        // Recomputed on every turn, so repeated signals cannot stretch the wait past the deadline.
        int ms = remaining_ms(deadline);
        int rc = ::poll(&p, 1, ms);
        // poll() also reports errors and hang-ups here without being asked for them; the caller's
        // next socket call then returns the actual error.
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // let the following call report the error
    }
}

Expected<void> connect_to(int fd, const fs::path& path, Clock::time_point deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies without a bound of its own: the caller must have checked that the path is shorter
    // than kSunPathSize. The terminating NUL comes from the zeroed struct.
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    // The length covers the family field, the path and its NUL: for the 26 bytes of
    // "/tmp/corvanta-monitor.sock" that is 2 + 26 + 1 = 29 on Linux.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.native().size() + 1);
    while (true) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return {};
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
            // The daemon's backlog is full: try again shortly, within the deadline.
            if (remaining_ms(deadline) == 0) return err(std::string(kTimeoutText));
            // No connection is pending after EAGAIN, so poll() has nothing to wait for and a short
            // sleep takes its place.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (e == EINPROGRESS) {
            if (!wait_ready(fd, POLLOUT, deadline)) return err(std::string(kTimeoutText));
            // A writable socket only says that the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            int so_error = 0;
            socklen_t sl = sizeof so_error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl);
            if (so_error != 0) return err(std::string(kNotReachable) + process::os_error_text(so_error));
            return {};
        }
        return err(std::string(kNotReachable) + process::os_error_text(e));
    }
}

// Another local user could bind the socket path (the fallback lies in a shared folder).
Expected<void> check_peer_is_our_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return err(std::string(kNotReachable) + process::os_error_text(errno));
    // Compared with the effective user id, so a daemon run by a different user, root included, is
    // refused unless we run as that user.
    if (cred.uid != ::geteuid()) return err(std::string(kNotReachable) + std::string(kForeignPeerText));
    return {};
}

Expected<void> write_all(int fd, std::string_view data, Clock::time_point deadline) {
    size_t written = 0;
    while (written < data.size()) {
        // Without MSG_NOSIGNAL a daemon that closed the connection would raise SIGPIPE, which by
        // default ends the process; with it the call fails with EPIPE.
        ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            // send() may take only part of the data; the next turn goes on from the first unsent
            // byte.
            written += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return err("write zero");
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (!wait_ready(fd, POLLOUT, deadline)) return err(std::string(kTimeoutText));
            continue;
        }
        return err(process::os_error_text(errno));
    }
    return {};
}

// Bytes up to the first line feed (excluded), or to the end of the stream.
Expected<std::string> read_line(int fd, Clock::time_point deadline, size_t max_bytes) {
    std::string buffer;
    // Bytes before this offset are known to hold no line feed, so a long reply is not searched
    // again from the start after each chunk.
    size_t scanned = 0;
    char chunk[kReadChunk];
    while (true) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            auto nl = buffer.find('\n', scanned);
            if (nl != std::string::npos) {
                // A line of exactly max_bytes is accepted. Bytes after the line feed are dropped,
                // since a connection carries a single response.
                if (nl > max_bytes) return err(std::string(kReplyTooLongText));
                buffer.resize(nl);
                return buffer;
            }
            scanned = buffer.size();
            // Tested after the append, so the buffer can pass the limit by at most one chunk
            // before the read is given up.
            if (buffer.size() > max_bytes) return err(std::string(kReplyTooLongText));
            continue;
        }
        if (n == 0) {
            // A stream that ends without a line feed still yields its bytes as the reply; only an
            // empty one is an error.
            if (buffer.empty()) return err("no response from daemon");
            return buffer;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (!wait_ready(fd, POLLIN, deadline)) return err(std::string(kTimeoutText));
            continue;
        }
        return err(process::os_error_text(errno));
    }
}

}  // namespace

fs::path daemon_socket_path_from(const SocketPathInputs& in) {
    // A set XDG_DATA_HOME wins even when it is empty, while an empty HOME counts as absent and the
    // next source is tried. HOME=/home/u gives /home/u/.local/share/corvanta-monitor/monitor.sock.
    if (in.xdg_data_home) return fs::path(*in.xdg_data_home) / "corvanta-monitor" / "monitor.sock";
    std::optional<std::string> home;
    if (in.home && !in.home->empty()) home = in.home;
    else if (in.passwd_home && !in.passwd_home->empty()) home = in.passwd_home;
    if (home) return fs::path(*home) / ".local/share/corvanta-monitor/monitor.sock";
    return "/tmp/corvanta-monitor.sock";
}

fs::path daemon_socket_path() {
    SocketPathInputs in;
    in.xdg_data_home = env_value("XDG_DATA_HOME");
    in.home = env_value("HOME");
    // The user database is consulted only when neither variable can decide the path.
    if (!in.xdg_data_home && (!in.home || in.home->empty())) in.passwd_home = passwd_home_of_real_user();
    return daemon_socket_path_from(in);
}

ExchangeLimits limits_for(const DaemonRequest& request) {
    ExchangeLimits limits;
    int64_t ms;
    if (std::holds_alternative<GetStatus>(request) || std::holds_alternative<Shutdown>(request))
        ms = env_ms("CORVANTA_MONITOR_PROBE_TIMEOUT_MS", CORVANTA_MONITOR_PROBE_TIMEOUT_MS);
    else if (std::holds_alternative<Chat>(request))
        ms = env_ms("CORVANTA_MONITOR_CHAT_TIMEOUT_MS", CORVANTA_MONITOR_CHAT_TIMEOUT_MS);
    else
        ms = env_ms("CORVANTA_MONITOR_QUERY_TIMEOUT_MS", CORVANTA_MONITOR_QUERY_TIMEOUT_MS);
    limits.timeout = std::chrono::milliseconds(ms);
    // env_ms only reads a positive integer, so it serves for this byte count as well.
    limits.max_reply_bytes =
        static_cast<size_t>(env_ms("CORVANTA_MONITOR_MAX_REPLY_BYTES", CORVANTA_MONITOR_MAX_REPLY_BYTES));
    return limits;
}

Expected<DaemonResponse> send_daemon_request_at(const fs::path& socket_path, const DaemonRequest& request,
                                                const ExchangeLimits& limits) {
    auto deadline = Clock::now() + limits.timeout;
    // Uses >= because a path of 108 bytes would leave no room for the NUL.
    if (socket_path.native().size() >= kSunPathSize)
        return err(std::string(kNotReachable) + "path must be shorter than SUN_LEN");
    SocketFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd.get() < 0) return err(std::string(kNotReachable) + process::os_error_text(errno));
    CV_TRY_VOID(connect_to(sock.fd.get(), socket_path, deadline));
    // Done before the first write, so a process of another user never receives the request text.
    CV_TRY_VOID(check_peer_is_our_user(sock.fd.get()));

    std::string text = encode_daemon_request(request);
    CV_TRY_VOID(write_all(sock.fd.get(), text, deadline));
    // The line feed ends the request. The sending direction stays open until `sock` is destroyed,
    // after the reply was read.
    CV_TRY_VOID(write_all(sock.fd.get(), "\n", deadline));

    CV_TRY(line, read_line(sock.fd.get(), deadline, limits.max_reply_bytes));
    // The whole line is checked before decoding, so strings taken from it are valid UTF-8.
    if (!is_valid_utf8(line)) return err("stream did not contain valid UTF-8");
    // One carriage return is removed, so a reply ended by CR LF reads the same as one ended by LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return deserialize_daemon_response(line);
}

Expected<DaemonResponse> send_daemon_request(const DaemonRequest& request) {
    return send_daemon_request_at(daemon_socket_path(), request, limits_for(request));
}

}  // namespace corvanta::monitor
