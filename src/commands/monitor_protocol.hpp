// The messages exchanged with the companion monitor daemon: requests written as compact JSON
// on one line, and the strict reader of one response line with its exact error texts.
// Pure functions, no state: callable from any thread.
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

// ---- requests -----------------------------------------------------------------------------

struct ChatHistoryItem {
    std::string role;
    std::string message;
};

struct GetStatus {};
struct QueryMetrics {
    int64_t from_ts = 0;
    int64_t to_ts = 0;
    std::optional<std::string> metric_type;
};
struct QueryFocusSessions {
    int64_t from_ts = 0;
    int64_t to_ts = 0;
};
struct UpdateCategory {
    std::string app_name;
    std::string category;
    bool productive = false;
};
struct Chat {
    std::string message;
    std::vector<ChatHistoryItem> chat_history;
    std::optional<std::string> document_context;
};
struct GetLiveSnapshot {};
struct QuerySecurityAlerts {
    int64_t from_ts = 0;
    int64_t to_ts = 0;
    std::optional<std::string> severity;
};
struct ForceSync {};
struct Shutdown {};

using DaemonRequest = std::variant<GetStatus, QueryMetrics, QueryFocusSessions, UpdateCategory, Chat,
                                   GetLiveSnapshot, QuerySecurityAlerts, ForceSync, Shutdown>;

// The variant's name ("GetStatus", "QueryMetrics", ...).
std::string_view request_name(const DaemonRequest& request);

// The compact one-line JSON text of the request, without the line feed.
std::string encode_daemon_request(const DaemonRequest& request);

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
