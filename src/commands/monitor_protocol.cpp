/*
 * Turns a daemon request into the JSON text that goes out on one line. request_name maps the
 * active alternative of the variant to its name, and encode_daemon_request visits the request and
 * picks the shape by type. A request with fields becomes an object with a single member keyed by
 * that name, such as {"QueryFocusSessions":{"from_ts":1,"to_ts":2}}; one without fields becomes
 * the bare name as a JSON string.
 */
#include "commands/monitor_protocol.hpp"

#include <type_traits>

namespace corvanta::monitor {

// ---- requests -----------------------------------------------------------------------------

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json tagged(std::string_view name, Json data) {
    Json out = Json::object();
    out[std::string(name)] = std::move(data);
    return out;
}

}  // namespace

// The variant's index is used directly as the array index, so kNames must keep the order of the
// alternatives in DaemonRequest: Chat is alternative 4 and kNames[4] is "Chat". Adding or moving
// an alternative means changing both.
std::string_view request_name(const DaemonRequest& request) {
    static constexpr std::string_view kNames[] = {"GetStatus",       "QueryMetrics", "QueryFocusSessions",
                                                  "UpdateCategory",  "Chat",         "GetLiveSnapshot",
                                                  "QuerySecurityAlerts", "ForceSync", "Shutdown"};
    return kNames[request.index()];
}

std::string encode_daemon_request(const DaemonRequest& request) {
    Json j = std::visit(
        [&](const auto& r) -> Json {
            using T = std::decay_t<decltype(r)>;
            std::string_view name = request_name(request);
            if constexpr (std::is_same_v<T, QueryMetrics>) {
                Json d = Json::object();
                d["from_ts"] = r.from_ts;
                d["to_ts"] = r.to_ts;
                // An absent metric_type is still written, as null, so the key is present in every
                // QueryMetrics request.
                d["metric_type"] = optional_text(r.metric_type);
                return tagged(name, std::move(d));
            } else if constexpr (std::is_same_v<T, QueryFocusSessions>) {
                Json d = Json::object();
                d["from_ts"] = r.from_ts;
                d["to_ts"] = r.to_ts;
                return tagged(name, std::move(d));
            } else if constexpr (std::is_same_v<T, UpdateCategory>) {
                Json d = Json::object();
                d["app_name"] = r.app_name;
                d["category"] = r.category;
                d["productive"] = r.productive;
                return tagged(name, std::move(d));
            } else if constexpr (std::is_same_v<T, Chat>) {
                Json history = Json::array();
                for (const auto& item : r.chat_history) {
                    Json h = Json::object();
                    h["role"] = item.role;
                    h["message"] = item.message;
                    history.push_back(std::move(h));
                }
                Json d = Json::object();
                d["message"] = r.message;
                d["chat_history"] = std::move(history);
                d["document_context"] = optional_text(r.document_context);
                return tagged(name, std::move(d));
            } else if constexpr (std::is_same_v<T, QuerySecurityAlerts>) {
                Json d = Json::object();
                d["from_ts"] = r.from_ts;
                d["to_ts"] = r.to_ts;
                d["severity"] = optional_text(r.severity);
                return tagged(name, std::move(d));
            } else {
                // Takes GetStatus, GetLiveSnapshot, ForceSync and Shutdown. A new request type
                // with fields needs its own branch above, or it would compile and be sent here
                // without them.
                return Json(std::string(name));
            }
        },
        request);
    // Compact, raw UTF-8, control characters escaped: never a raw line feed.
    return dump_json(j);
}

}  // namespace corvanta::monitor
