// One exchange with the monitor daemon over its Unix socket: connect, write one request line,
// read one response line, close. Nothing is kept between calls; any number may run at once.
//
// Blocking with a deadline: the caller runs on the runtime's exchange pool. Every exchange is
// bounded ("daemon did not answer in time"), the peer must run as our own user, and the reply
// line is capped (see ExchangeLimits).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/monitor_protocol.hpp"
#include "util/expected.hpp"

namespace corvanta::monitor {

inline constexpr std::string_view kTimeoutText = "daemon did not answer in time";
inline constexpr std::string_view kForeignPeerText = "peer is owned by another user";
inline constexpr std::string_view kReplyTooLongText = "response from daemon exceeds the size limit";

// Where the socket lives, from the environment and the user database.
struct SocketPathInputs {
    std::optional<std::string> xdg_data_home;  // present (even empty) when the variable is set
    std::optional<std::string> home;           // HOME when set
    std::optional<std::string> passwd_home;    // the user database's home of the real user id
};

std::filesystem::path daemon_socket_path_from(const SocketPathInputs& inputs);

// Recomputed on every call from XDG_DATA_HOME, HOME and the user database.
std::filesystem::path daemon_socket_path();

struct ExchangeLimits {
    std::chrono::milliseconds timeout{30000};
    size_t max_reply_bytes = size_t{64} << 20;
};

// The built-in limits for a request: about 5 s for the status probe and shutdown, 300 s for
// chat, 30 s for the rest; each overridable (build setting, then CORVANTA_MONITOR_PROBE_TIMEOUT_MS,
// CORVANTA_MONITOR_QUERY_TIMEOUT_MS, CORVANTA_MONITOR_CHAT_TIMEOUT_MS and
// CORVANTA_MONITOR_MAX_REPLY_BYTES).
ExchangeLimits limits_for(const DaemonRequest& request);

// One exchange at `socket_path`.
Expected<DaemonResponse> send_daemon_request_at(const std::filesystem::path& socket_path,
                                                const DaemonRequest& request, const ExchangeLimits& limits);

// One exchange at daemon_socket_path() with limits_for(request).
Expected<DaemonResponse> send_daemon_request(const DaemonRequest& request);

}  // namespace corvanta::monitor
