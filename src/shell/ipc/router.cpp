#include "shell/ipc/router.hpp"

#include <fmt/format.h>

#include <utility>

#include "shell/core/log.hpp"
#include "shell/core/runtime.hpp"
#include "util/ascii.hpp"
#include "util/url.hpp"

namespace corvanta::ipc {

namespace {

constexpr std::string_view kTarget = "corvanta::shell::ipc";

// The longest origin (or page URL) whose classification is remembered.
constexpr std::size_t kMaxRememberedOrigin = 512;

// The message is encoded as a JSON string, so the page can parse a refusal's body as JSON.
Response refusal(int status, std::string_view message, std::string allow_origin) {
    return Response{status, dump_json(Json(std::string(message))), std::move(allow_origin)};
}

// Refusals reflect the caller's Origin so that the page can read why it was refused; nothing
// that only a trusted caller may see is ever in a refusal.
std::string reflected_origin(const Request& request) {
    const std::string* origin = find_header(request.headers, "Origin");
    return origin ? *origin : std::string();
}

// Parameters, surrounding blanks and letter case do not count: "Application/Octet-Stream ; x=1" is
// cut to "Application/Octet-Stream" and matches. Without the header the answer is false, and the
// body is read as JSON.
bool is_bytes_content_type(const std::string* content_type) {
    if (!content_type) return false;
    std::string_view v = *content_type;
    if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return ascii_iequals(v, "application/octet-stream");
}

}  // namespace

bool invoke_key_matches(std::string_view expected, std::string_view given) {
    // An empty expected key matches nothing, so a router set up without a key refuses calls
    // instead of accepting an empty header.
    if (expected.empty() || expected.size() != given.size()) return false;
    unsigned char diff = 0;
    // The loop has no early exit: leaving at the first difference would reveal through timing how
    // many leading characters were right.
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return diff == 0;
}

std::optional<std::string> command_from_uri(std::string_view uri) {
    constexpr std::string_view kPrefix = "ipc://localhost/";
    // Scheme and host compare without regard to case, while the command name after them keeps its
    // case.
    if (uri.size() < kPrefix.size() || !ascii_iequals(uri.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
    std::string_view rest = uri.substr(kPrefix.size());
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    if (rest.empty()) return std::nullopt;
    std::string name = url::percent_decode(rest);
    if (name.empty()) return std::nullopt;
    return name;
}

std::string origin_text(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed || parsed->host.empty()) return {};
    if (parsed->port) return fmt::format("{}://{}:{}", parsed->scheme, parsed->host, *parsed->port);
    return fmt::format("{}://{}", parsed->scheme, parsed->host);
}

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return &h.value;
    return nullptr;
}

// The shift rounds down to whole MiB: 268435456 bytes reads as 256 MiB.
std::string body_too_large_text(std::size_t limit) {
    return fmt::format("IPC request refused: the body is larger than the limit of {} bytes ({} MiB)", limit,
                       limit >> 20);
}

RefusalThrottle::RefusalThrottle(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// With the 10 s interval, refusals at 0, 3, 7 and 12 s return 1, 0, 0 and 3: the last record also
// carries the two held back before it.
std::size_t RefusalThrottle::note() {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    ++unreported_;
    // `logged_` marks that a record exists. Without it the default `last_record_` would count as a
    // real time, and a clock that starts near zero would hold back the first record.
    if (logged_ && now - last_record_ < kRefusalLogInterval) return 0;
    logged_ = true;
    last_record_ = now;
    return std::exchange(unreported_, 0);
}

// `options_` is declared before the throttles and so is initialised first; their initialisers read
// the clock from it. Both throttles get a copy of the same clock but count separately.
Router::Router(RouterOptions options)
    : options_(std::move(options)),
      missing_key_log_(std::make_shared<RefusalThrottle>(options_.refusal_log_clock)),
      wrong_key_log_(std::make_shared<RefusalThrottle>(options_.refusal_log_clock)) {
    allow_origin_ = origin_text(options_.interface_origin);
}

CallOrigin Router::caller_origin(const Request& request) const {
    // WebKit sets Origin on the page's fetch and a page cannot change it; the webview's own URI
    // stands in when there is none.
    const std::string* header = find_header(request.headers, "Origin");
    std::string_view source = header && !header->empty() ? std::string_view(*header) : request.webview_uri;
    // A page sends the same origin with every call: the last answer of this thread is kept, for the
    // tables it was found in (held here, so that other tables at the same address cannot match).
    struct Last {
        std::shared_ptr<const PermissionTables> tables;
        std::string source;
        CallOrigin origin;
    };
    thread_local Last last;
    if (last.tables == options_.permissions && last.source == source) return last.origin;
    CallOrigin origin = classify_origin(options_.permissions->origins, source);
    if (source.size() <= kMaxRememberedOrigin) last = Last{options_.permissions, std::string(source), origin};
    return origin;
}

void Router::handle(Request request, Respond respond) const {
    Response refusal;
    auto admission = admit(request, refusal);
    if (!admission) {
        respond(std::move(refusal));
        return;
    }
    handle_admitted(std::move(request), std::move(*admission), std::move(respond));
}

std::optional<Admission> Router::admit(const Request& request, Response& refusal_out) const {
    // Returning nullopt from here lets a failed check fill the response and leave `admit` in one
    // statement.
    auto refuse = [&](int status, std::string_view message) {
        refusal_out = refusal(status, message, reflected_origin(request));
        return std::nullopt;
    };
    if (request.method != "POST") return refuse(405, kNotPost);
    auto command = command_from_uri(request.uri);
    if (!command) return refuse(400, kBadUrl);

    // The invoke key. Its value is never logged.
    const std::string* key = find_header(request.headers, kInvokeKeyHeader);
    if (!key || !invoke_key_matches(options_.invoke_key, *key)) {
        // A count of 0 means the refusal was added to the throttle's total but no record is due;
        // the caller still gets its 403.
        if (std::size_t count = (key ? wrong_key_log_ : missing_key_log_)->note()) {
            std::string_view which = key ? "an invalid" : "no";
            if (count == 1) log::warn(kTarget, "[IPC] refused a request with {} invoke key", which);
            else log::warn(kTarget, "[IPC] refused {} requests with {} invoke key since the last record", count, which);
        }
        return refuse(403, key ? kWrongKey : kMissingKey);
    }

    // The calling webview and its window.
    if (!request.window_label) return refuse(403, kUnknownWebview);
    const std::string& window_label = *request.window_label;

    // The origin, then the permission gate. A remote caller may call nothing at all.
    if (!options_.permissions) return refuse(403, acl_refusal(*command));
    CallOrigin origin = caller_origin(request);
    if (origin.kind == CallerOrigin::Remote) return refuse(403, acl_refusal(*command));
    auto granted = check_command(*options_.permissions, *command, window_label, window_label, origin);
    if (!granted) return refuse(403, granted.error());
    // The entries that granted the call travel with it: a service checks its scopes with them.
    return Admission{std::move(*command), window_label, std::move(granted->entries)};
}

void Router::handle_admitted(Request request, Admission admission, Respond respond) const {
    // The size cap.
    if (request.body_truncated || request.body.size() > options_.max_body_bytes) {
        respond(refusal(413, body_too_large_text(options_.max_body_bytes), allow_origin_));
        return;
    }

    // A known command that runs on a pool is decoded and run there, in one hand-off: what it
    // allocates while decoding is freed on the same thread, and the receiving thread is free for
    // the next call at once.
    const CommandEntry* entry = find_entry(admission.command);
    if (entry && runs_on_pool(entry->pool)) {
        // Only what the call needs goes along; the rest of the request is freed here, by the
        // thread that made it.
        const bool raw = is_bytes_content_type(find_header(request.headers, "Content-Type"));
        spawn_on(entry->pool, [this, entry = *entry, raw, body = std::move(request.body),
                               admission = std::move(admission), respond = std::move(respond)]() mutable {
            run_decoded(entry, raw, std::move(body), std::move(admission), std::move(respond));
        });
        return;
    }

    if (request.body.size() > options_.inline_decode_bytes) {
        // Decoding megabytes of JSON would stall the main loop; a worker does it instead.
        runtime::spawn([this, entry, request = std::move(request), admission = std::move(admission),
                        respond = std::move(respond)]() mutable {
            route(entry, std::move(request), std::move(admission), std::move(respond));
        });
        return;
    }
    route(entry, std::move(request), std::move(admission), std::move(respond));
}

const CommandEntry* Router::find_entry(const std::string& command) const {
    const EntryLookup& lookup = command.starts_with("plugin:") ? options_.platform_lookup : options_.command_lookup;
    return lookup ? lookup(command) : nullptr;
}

std::optional<Payload> Router::decode(bool raw, Bytes& body, Respond& respond) const {
    // The payload: raw bytes, or a JSON value (an empty body is an empty object).
    Payload payload;
    if (raw) {
        payload.body = std::move(body);
    } else if (!body.empty()) {
        auto parsed = parse_call_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (!parsed) {
            respond(refusal(400, fmt::format("IPC request refused: the body is not valid JSON: {}", parsed.error()),
                            allow_origin_));
            return std::nullopt;
        }
        payload.body = std::move(parsed).value();
    }
    body = Bytes();  // the text is no longer needed while the command runs
    return payload;
}

Invocation Router::invocation(Admission& admission, Payload payload) const {
    Invocation inv;
    inv.command = std::move(admission.command);
    inv.payload = std::move(payload);
    inv.window_label = std::move(admission.window_label);
    inv.granted = std::move(admission.granted);
    inv.app = options_.app;
    return inv;
}

Reply Router::reply_for(Respond respond) const {
    return Reply([respond = std::move(respond), allow = allow_origin_](bool ok, std::string body) {
        respond(Response{ok ? 200 : 400, std::move(body), allow});
    });
}

void Router::run_decoded(const CommandEntry& entry, bool raw, Bytes body, Admission admission, Respond respond) const {
    auto payload = decode(raw, body, respond);
    if (!payload) return;
    Invocation inv = invocation(admission, std::move(*payload));
    Reply reply = reply_for(std::move(respond));
    answer_call(entry.body, inv, reply);
}

void Router::route(const CommandEntry* entry, Request request, Admission admission, Respond respond) const {
    auto payload = decode(is_bytes_content_type(find_header(request.headers, "Content-Type")), request.body, respond);
    if (!payload) return;
    const std::string command = admission.command;
    Invocation inv = invocation(admission, std::move(*payload));
    Reply reply = reply_for(std::move(respond));

    // A platform command runs from the platform table's entry found before; every other name goes
    // to the command handler, which says whether it knows the name.
    Expected<Json> routed = call_guarded(command, [&]() -> Expected<Json> {
        if (command.starts_with("plugin:")) {
            if (!entry) return err(fmt::format("Command {} not found", command));
            run_entry(*entry, std::move(inv), std::move(reply));
            return Json();
        }
        bool handled = options_.command_handler && options_.command_handler(std::move(inv), std::move(reply));
        if (!handled) return err(fmt::format("Command {} not found", command));
        return Json();
    });
    if (!routed) reply.reject(routed.error());
}

}  // namespace corvanta::ipc
