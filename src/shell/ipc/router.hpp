// The IPC request router: turns one request of the "ipc" URI scheme into a command call and
// answers it exactly once. It knows nothing of WebKit: the transport (shell/gtk/ipc_scheme)
// copies what it needs out of the WebKit request, and the unit tests and the fuzzer drive it
// directly.
//
// Checks, in this order: method and URL, invoke key (constant-time), calling webview and window,
// origin (WebKit's Origin header, else the webview's URI; never the page's data), the permission
// gate, the request size, the payload; then the entry of the platform table for "plugin:" names
// (run with `run_entry`) or the builder's command handler for every other name.
//
// The checks up to the permission gate need only the request line and the headers: a transport
// runs them with `admit` before it reads any body, so a refused caller costs no body buffer.
//
// Refusals of the invoke key are logged per kind (no key, a wrong key): the first at once, then at
// most one record per kind every kRefusalLogInterval, carrying the count since the last record, so
// a flood of refused requests cannot push the log's history out.
//
// Threads: `admit` and `handle` run on the thread that received the request (the main thread in the
// shell); `respond` may be called later from any thread, exactly once. The router is immutable
// after construction; the only lock it takes is the refusal log's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.hpp"
#include "shell/core/app.hpp"
#include "shell/core/invocation.hpp"
#include "shell/core/reply.hpp"
#include "shell/core/run_body.hpp"
#include "shell/ipc/platform_commands.hpp"

namespace corvanta::ipc {

// Byte arrays travel as JSON number arrays (about four characters per byte), so the cap sits far
// above any real payload.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
inline constexpr std::string_view kInvokeKeyHeader = "X-Invoke-Key";
inline constexpr std::string_view kScheme = "ipc";
// Every request header the router reads; a transport may copy only these (NUL-terminated literals).
inline constexpr std::string_view kReadHeaders[] = {kInvokeKeyHeader, "Origin", "Content-Type"};

// Refusal texts of the IPC layer itself.
inline constexpr std::string_view kMissingKey = "IPC request refused: missing invoke key";
inline constexpr std::string_view kWrongKey = "IPC request refused: invalid invoke key";
inline constexpr std::string_view kNotPost = "IPC request refused: only POST is accepted";
inline constexpr std::string_view kBadUrl = "IPC request refused: invalid command URL";
inline constexpr std::string_view kUnknownWebview = "IPC request refused: the calling webview is not known";

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string uri;  // ipc://localhost/<percent-encoded command name>
    std::vector<Header> headers;  // at least the ones the checks read (key, Origin, Content-Type)
    // The transport keeps at most max_body_bytes + 1 bytes. A raw-bytes call's payload takes this
    // storage as it is; a JSON body is read in place.
    Bytes body;
    bool body_truncated = false;  // the transport stopped reading past the cap
    std::optional<std::string> window_label;  // the window of the calling webview, when known
    std::string webview_uri;  // the calling webview's current URI
};

struct Response {
    int status = 200;
    std::string body;          // JSON text: the value, or the error message as a JSON string
    std::string allow_origin;  // Access-Control-Allow-Origin (empty: none)
};

using Respond = std::function<void(Response)>;

inline constexpr std::chrono::seconds kRefusalLogInterval{10};

// Decides which refusals of one kind get a log record. Thread-safe.
class RefusalThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit RefusalThrottle(Clock clock = nullptr);

    // Counts one refusal. Returns the number of refusals the record written now should carry
    // (this one included), or 0 when no record is due.
    std::size_t note();

private:
    Clock clock_;
    std::mutex mutex_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_record_{};
    std::size_t unreported_ = 0;
};

// The entry of a command in a table, or nullptr.
using EntryLookup = std::function<const CommandEntry*(std::string_view)>;

struct RouterOptions {
    std::string invoke_key;
    std::string interface_origin;  // as configured, e.g. "http://localhost:1420/"
    // The gate's tables (the configuration's); without them every call is refused.
    std::shared_ptr<const PermissionTables> permissions;
    CommandHandler command_handler;
    // The interface commands' table behind `command_handler`, when it has one: a call to a command
    // that runs on a pool of threads is then decoded on the thread that runs it, with no hand-off
    // in between and none of the decoding on the receiving thread.
    EntryLookup command_lookup;
    EntryLookup platform_lookup;  // the shell's own table; empty: no platform commands
    App* app = nullptr;
    std::size_t max_body_bytes = kMaxBodyBytes;
    // Bodies larger than this are decoded on a worker instead of the receiving thread.
    std::size_t inline_decode_bytes = std::size_t{1} << 20;
    RefusalThrottle::Clock refusal_log_clock;  // empty: the steady clock (tests set their own)
};

// What the header checks established about an admitted request.
struct Admission {
    std::string command;
    std::string window_label;
    std::vector<const GrantEntry*> granted;  // the grant entries that admitted the call
};

class Router {
public:
    explicit Router(RouterOptions options);

    // Answers through `respond` exactly once, now or later, from any thread.
    void handle(Request request, Respond respond) const;

    // The checks that need no body: method, URL, invoke key, calling webview and window, origin and
    // the permission gate. Returns nullopt and sets `refusal` when the request is refused.
    std::optional<Admission> admit(const Request& request, Response& refusal) const;

    // The rest of `handle` for a request that `admit` let through: size cap, payload, routing.
    void handle_admitted(Request request, Admission admission, Respond respond) const;

private:
    // Decodes here and dispatches; `entry` is what `find_entry` found for the name (a platform
    // command runs from it).
    void route(const CommandEntry* entry, Request request, Admission admission, Respond respond) const;
    const CommandEntry* find_entry(const std::string& command) const;
    // The call's payload (`raw`: the body is the bytes themselves); on a body that is not valid
    // JSON, answers the refusal and returns nullopt.
    std::optional<Payload> decode(bool raw, Bytes& body, Respond& respond) const;
    Invocation invocation(Admission& admission, Payload payload) const;
    Reply reply_for(Respond respond) const;
    void run_decoded(const CommandEntry& entry, bool raw, Bytes body, Admission admission, Respond respond) const;
    CallOrigin caller_origin(const Request& request) const;

    RouterOptions options_;
    std::string allow_origin_;
    std::shared_ptr<RefusalThrottle> missing_key_log_;
    std::shared_ptr<RefusalThrottle> wrong_key_log_;
};

// Compares in time that depends only on the lengths.
bool invoke_key_matches(std::string_view expected, std::string_view given);

// The percent-decoded command name of "ipc://localhost/<name>", or nullopt.
std::optional<std::string> command_from_uri(std::string_view uri);

// The ASCII-serialised origin of a URL ("http://localhost:1420"), or "" when it has none.
std::string origin_text(std::string_view url);

// The value of the first header named `name` (ASCII case-insensitive), or nullptr.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

// The refusal for a body over the cap.
std::string body_too_large_text(std::size_t limit);

}  // namespace corvanta::ipc
