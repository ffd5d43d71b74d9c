// The messages exchanged with the companion monitor daemon: requests written as compact JSON
// on one line; the responses are the records of monitor_records.hpp, read by their strict
// reader. Pure functions, no state: callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/monitor_records.hpp"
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

}  // namespace corvanta::monitor
