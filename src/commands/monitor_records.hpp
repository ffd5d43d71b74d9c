// The typed records of the monitor daemon's responses, their strict decoding from one response
// line, and their JSON form for the interface. Pure functions, no state: callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta::monitor {

// ---- responses ----------------------------------------------------------------------------

struct DaemonStatus {
    uint64_t uptime_secs = 0;
    uint64_t events_collected = 0;
    uint64_t db_size_bytes = 0;
    std::optional<int64_t> last_sync;
    std::vector<std::string> active_collectors;
};

struct AggregatedMetric {
    int64_t bucket_start = 0;
    int64_t bucket_seconds = 0;
    std::string metric_type;
    std::optional<std::string> app_name;
    std::optional<std::string> category;
    std::optional<bool> productive;
    double value_seconds = 0;
    int64_t value_count = 0;
};

struct FocusSession {
    int64_t start_ts = 0;
    int64_t end_ts = 0;
    std::string app_name;
    std::optional<std::string> category;
    int64_t duration_secs = 0;
    bool interrupted = false;
};

struct ChatResponse {
    std::string response;
    std::optional<std::string> thinking;
    std::optional<bool> refresh_tasks;
    std::optional<bool> refresh_docs;
};

struct SecurityAlert {
    int64_t timestamp = 0;
    std::string event_type;
    std::string severity;
    std::string alert;
    Json metadata;
};

struct ProcessInfo {
    std::string name;
    double cpu_percent = 0;
};

struct LiveSnapshot {
    std::string active_window;
    std::vector<ProcessInfo> top_processes;
    uint64_t idle_seconds = 0;
    std::string focus_state;
};

struct ErrorText {
    std::string text;
};
struct OtherVariant {};

struct DaemonResponse {
    enum class Kind { Status, MetricsResponse, FocusSessionsResponse, ChatResponse, SecurityAlerts, Error, LiveSnapshot, Other };
    std::variant<DaemonStatus, std::vector<AggregatedMetric>, std::vector<FocusSession>, ChatResponse,
                 std::vector<SecurityAlert>, ErrorText, LiveSnapshot, OtherVariant>
        data;

    // The index of `data` follows the order of Kind.
    Kind kind() const { return static_cast<Kind>(data.index()); }
};

// Reads one response line (without its line end). Errors carry the reader's description and
// " at line 1 column C"; a bare name of a variant that carries data has no position.
Expected<DaemonResponse> deserialize_daemon_response(std::string_view line);

// ---- results for the interface: the records re-encoded in declared order -------------------

Json to_json(const DaemonStatus& v);
Json to_json(const AggregatedMetric& v);
Json to_json(const FocusSession& v);
Json to_json(const ChatResponse& v);
Json to_json(const SecurityAlert& v);
Json to_json(const ProcessInfo& v);
Json to_json(const LiveSnapshot& v);
template <class T>
Json to_json(const std::vector<T>& list) {
    Json out = Json::array();
    for (const auto& item : list) out.push_back(to_json(item));
    return out;
}

}  // namespace corvanta::monitor
