/*
 * Controls a companion daemon process and turns each query command into one request and one
 * response on its socket. The lifecycle commands share DaemonState: starting stores the child
 * handle, stopping takes it out and kills it, shutting down asks over the socket and then lets the
 * handle go. Whether a daemon is running is decided by asking it, so one started elsewhere counts
 * too. The queries read their arguments, build a typed request and mostly go through ask(), which
 * maps the response kind to a result or an error.
 */
#include "commands/monitor.hpp"

#include "commands/monitor_connection.hpp"
#include "commands/monitor_protocol.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "shell/core/runtime.hpp"
#include "util/url.hpp"

namespace corvanta {

// Lets arg() decode the `chatHistory` array of chat_with_daemon item by item. The specialisation
// has to stand before that use, or the general template would be chosen for the type.
template <>
struct JsonDecode<monitor::ChatHistoryItem> {
    static Expected<monitor::ChatHistoryItem> decode(const Json& j) {
        return decode_record<monitor::ChatHistoryItem>(j, "ChatHistoryItem",
                                                       field("role", &monitor::ChatHistoryItem::role),
                                                       field("message", &monitor::ChatHistoryItem::message));
    }
};

namespace {

using monitor::DaemonRequest;
using monitor::DaemonResponse;
using Kind = DaemonResponse::Kind;

constexpr std::string_view kTarget = "corvanta::commands::monitor";
constexpr std::string_view kSidecar = "corvanta-monitor";

// ---- lifecycle ------------------------------------------------------------------------------

// Writes the daemon's output lines as log records until it ends.
void log_daemon_output(shell_service::EventReceiver events) {
    // The loop lasts as long as the daemon does and so occupies its thread all that time. It ends
    // on Terminated or when recv() has no further event.
    while (auto event = events.recv()) {
        switch (event->kind) {
            case shell_service::CommandEvent::Kind::Stdout:
                // The daemon may write arbitrary bytes, so each piece is turned into valid UTF-8
                // before it reaches the log.
                log::info(kTarget, "[daemon] {}", url::to_valid_utf8(event->data));
                break;
            case shell_service::CommandEvent::Kind::Stderr:
                log::warn(kTarget, "[daemon] {}", url::to_valid_utf8(event->data));
                break;
            // An error event does not end the loop; later output and the termination record are
            // still logged.
            case shell_service::CommandEvent::Kind::Error:
                break;
            case shell_service::CommandEvent::Kind::Terminated:
                log::info(kTarget, "[daemon] terminated: {}", shell_service::describe(event->termination));
                return;
        }
    }
}

// Any response that decodes counts as an answer, even one of kind Error. A refused connection, a
// time-out or an unreadable reply counts as no answer.
bool daemon_answers() { return monitor::send_daemon_request(monitor::GetStatus{}).ok(); }

Expected<Json> start_daemon(Invocation& inv) {
    CV_TRY(state, state_arg<DaemonState>(inv, "state"));
    // Held until the function returns, so a second caller probes only after the first has stored
    // its child and then finds it through one of the two checks below.
    std::lock_guard start(state->start_mutex);
    // A daemon that answers (one left by an earlier launch included) is not started twice.
    if (daemon_answers()) return Json("already running");
    {
        // One that this launch started and that does not listen yet is not replaced either.
        std::lock_guard lock(state->mutex);
        // A handle whose process has already exited does not block a new start; it is replaced
        // further down.
        if (state->child && state->child->running()) return Json("already running");
    }
    CV_TRY(command, shell_service::sidecar(inv.app->config(), kSidecar));
    auto spawned = shell_service::spawn(command);
    // On failure the state is untouched, so an earlier handle stays where it was.
    if (!spawned) return err("failed to spawn daemon: " + spawned.error());
    {
        std::lock_guard lock(state->mutex);
        state->child = std::move(spawned->child);  // a stale handle is released without a kill
    }
    // Reading the output gets a task of its own because it outlives this command. The lambda is
    // mutable so that the receiver can be moved on into the loop.
    runtime::spawn_exchange(
        [events = std::move(spawned->events)]() mutable { log_daemon_output(std::move(events)); });
    return Json("started");
}

Expected<Json> stop_daemon(Invocation& inv) {
    CV_TRY(state, state_arg<DaemonState>(inv, "state"));
    std::lock_guard lock(state->mutex);
    // Taking the handle out leaves `child` null, so a second stop answers "not running", even when
    // the kill below failed. A daemon that another launch started has no handle here and gives the
    // same answer.
    auto handle = std::move(state->child);
    if (!handle) return Json("not running");
    CV_TRY_VOID(shell_service::ChildHandle::kill(std::move(handle)));
    return Json("stopped");
}

// The exchange result is dropped on purpose: the answer is "shutdown sent" whether or not a daemon
// replied, and the handle is let go in both cases.
Expected<Json> shutdown_daemon(Invocation& inv) {
    CV_TRY(state, state_arg<DaemonState>(inv, "state"));
    (void)monitor::send_daemon_request(monitor::Shutdown{});
    // Declared outside the locked block so that the handle is destroyed after the mutex is
    // released, which keeps the lock short.
    std::unique_ptr<shell_service::ChildHandle> released;
    {
        std::lock_guard lock(state->mutex);
        released = std::move(state->child);
    }
    return Json("shutdown sent");
}

// Failures of the probe become false, so the interface gets a boolean and not an error.
Expected<Json> is_daemon_running(Invocation&) { return Json(daemon_answers()); }

// ---- queries --------------------------------------------------------------------------------

// One exchange; the accepted variant gives the result, Error its text, anything else
// "unexpected response".
template <class F>
Expected<Json> ask(const DaemonRequest& request, Kind accepted, F&& result) {
    // A failed exchange returns here with its own text. Error is tested before the accepted kind
    // so that the daemon's message reaches the caller instead of "unexpected response".
    CV_TRY(response, monitor::send_daemon_request(request));
    if (response.kind() == Kind::Error) return err(std::get<monitor::ErrorText>(response.data).text);
    if (response.kind() != accepted) return err("unexpected response");
    return result(response);
}

// std::get throws if the response holds another type, so T must be the payload of the kind passed
// to ask() beside it. ask() calls the lambda only after that kind has matched.
template <class T>
auto record_result() {
    return [](const DaemonResponse& r) { return monitor::to_json(std::get<T>(r.data)); };
}

Expected<Json> get_monitor_status(Invocation&) {
    return ask(monitor::GetStatus{}, Kind::Status, record_result<monitor::DaemonStatus>());
}

Expected<Json> get_monitor_snapshot(Invocation&) {
    return ask(monitor::GetLiveSnapshot{}, Kind::LiveSnapshot, record_result<monitor::LiveSnapshot>());
}

Expected<Json> query_daemon_metrics(Invocation& inv) {
    CV_TRY(from_ts, arg<int64_t>(inv, "fromTs"));
    CV_TRY(to_ts, arg<int64_t>(inv, "toTs"));
    // A missing metric type stays an empty optional in the request; no default is filled in here.
    CV_TRY(metric_type, opt_arg<std::string>(inv, "metricType"));
    return ask(monitor::QueryMetrics{from_ts, to_ts, std::move(metric_type)}, Kind::MetricsResponse,
               record_result<std::vector<monitor::AggregatedMetric>>());
}

Expected<Json> query_daemon_focus_sessions(Invocation& inv) {
    CV_TRY(from_ts, arg<int64_t>(inv, "fromTs"));
    CV_TRY(to_ts, arg<int64_t>(inv, "toTs"));
    return ask(monitor::QueryFocusSessions{from_ts, to_ts}, Kind::FocusSessionsResponse,
               record_result<std::vector<monitor::FocusSession>>());
}

Expected<Json> query_daemon_security_alerts(Invocation& inv) {
    CV_TRY(from_ts, arg<int64_t>(inv, "fromTs"));
    CV_TRY(to_ts, arg<int64_t>(inv, "toTs"));
    CV_TRY(severity, opt_arg<std::string>(inv, "severity"));
    return ask(monitor::QuerySecurityAlerts{from_ts, to_ts, std::move(severity)}, Kind::SecurityAlerts,
               record_result<std::vector<monitor::SecurityAlert>>());
}

Expected<Json> update_daemon_category(Invocation& inv) {
    CV_TRY(app_name, arg<std::string>(inv, "appName"));
    CV_TRY(category, arg<std::string>(inv, "category"));
    CV_TRY(productive, arg<bool>(inv, "productive"));
    // The daemon acknowledges the change with a Status response. Its content is not needed, so the
    // result is a fixed text.
    return ask(monitor::UpdateCategory{std::move(app_name), std::move(category), productive}, Kind::Status,
               [](const DaemonResponse&) { return Json("updated"); });
}

Expected<Json> chat_with_daemon(Invocation& inv) {
    CV_TRY(message, arg<std::string>(inv, "message"));
    CV_TRY(history, arg<std::vector<monitor::ChatHistoryItem>>(inv, "chatHistory"));
    CV_TRY(document_context, opt_arg<std::string>(inv, "documentContext"));
    // Chat requests get the longest deadline, which limits_for picks from the request type.
    return ask(monitor::Chat{std::move(message), std::move(history), std::move(document_context)},
               Kind::ChatResponse, record_result<monitor::ChatResponse>());
}

// Does not use ask(), because here a response of any kind other than Error counts as acceptance.
Expected<Json> daemon_force_sync(Invocation&) {
    CV_TRY(response, monitor::send_daemon_request(monitor::ForceSync{}));
    if (response.kind() == Kind::Error) return err(std::get<monitor::ErrorText>(response.data).text);
    return Json("sync triggered");
}

// Every command waits on the daemon's socket (or a process start), so all use the pool of long
// exchanges.
const CommandEntry kCommands[] = {
    {"start_daemon", &start_daemon, Pool::Exchange},
    {"stop_daemon", &stop_daemon, Pool::Exchange},
    {"shutdown_daemon", &shutdown_daemon, Pool::Exchange},
    {"is_daemon_running", &is_daemon_running, Pool::Exchange},
    {"get_monitor_status", &get_monitor_status, Pool::Exchange},
    {"get_monitor_snapshot", &get_monitor_snapshot, Pool::Exchange},
    {"query_daemon_metrics", &query_daemon_metrics, Pool::Exchange},
    {"query_daemon_focus_sessions", &query_daemon_focus_sessions, Pool::Exchange},
    {"query_daemon_security_alerts", &query_daemon_security_alerts, Pool::Exchange},
    {"update_daemon_category", &update_daemon_category, Pool::Exchange},
    {"chat_with_daemon", &chat_with_daemon, Pool::Exchange},
    {"daemon_force_sync", &daemon_force_sync, Pool::Exchange},
};

}  // namespace

// The span points into a static array, so it stays valid for the whole run of the process.
std::span<const CommandEntry> monitor_commands() { return kCommands; }

}  // namespace corvanta
