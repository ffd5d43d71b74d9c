#include "commands/monitor_records.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "commands/monitor_json_reader.hpp"
#include "util/json_decode.hpp"

namespace corvanta::monitor {

namespace {

template <class T>
Json optional_value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// One row of a record's table. The name and alias are views, so their text must outlive the table;
// the rows below pass string literals.
template <class R>
struct Field {
    std::string_view name;
    std::string_view alias;  // another accepted name, or empty
    // Matters only for the object form. The array form needs an element for every row, with null
    // in the place of an absent optional value.
    bool required;
    std::function<Expected<void>(JsonReader&, R&)> read;
};

template <class R>
Expected<R> read_record(JsonReader& r, std::string_view type, const std::vector<Field<R>>& fields) {
    auto c = r.ws();
    if (!c) return r.peek_error("EOF while parsing a value");
    R out{};
    if (*c == '[') {
        CV_TRY_VOID(r.enter());
        r.eat();
        auto ret = [&]() -> Expected<void> {
            size_t n = 0;
            bool first = true;
            for (const auto& f : fields) {
                auto p = r.ws();
                if (!p) return r.peek_error("EOF while parsing a list");
                if (*p == ']')
                    return unpositioned(decode_text::invalid_length(n, fmt::format("struct {}", type), fields.size()));
                if (!first) {
                    if (*p != ',') return r.peek_error("expected `,` or `]`");
                    r.eat();
                    p = r.ws();
                    if (!p) return r.peek_error("EOF while parsing a value");
                    if (*p == ']') return r.peek_error("trailing comma");
                }
                first = false;
                CV_TRY_VOID(f.read(r, out));
                ++n;
            }
            return {};
        }();
        r.leave();
        auto end = r.end_seq();
        if (!ret) return r.fix(std::move(ret).take_error());
        if (!end) return std::move(end).take_error();
        return out;
    }
    if (*c == '{') {
        CV_TRY_VOID(r.enter());
        r.eat();
        std::vector<bool> seen(fields.size(), false);
        auto ret = [&]() -> Expected<void> {
            bool first = true;
            while (true) {
                CV_TRY(key, r.next_key(first));
                if (!key) break;
                size_t index = fields.size();
                for (size_t k = 0; k < fields.size(); ++k)
                    if (*key == fields[k].name || (!fields[k].alias.empty() && *key == fields[k].alias)) index = k;
                if (index < fields.size() && seen[index])
                    return unpositioned(decode_text::duplicate_field(fields[index].name));
                CV_TRY_VOID(r.object_colon());
                if (index < fields.size()) {
                    seen[index] = true;
                    CV_TRY_VOID(fields[index].read(r, out));
                } else {
                    CV_TRY(ignored, r.read_any());
                    (void)ignored;
                }
            }
            for (size_t k = 0; k < fields.size(); ++k)
                if (fields[k].required && !seen[k]) return unpositioned(decode_text::missing_field(fields[k].name));
            return {};
        }();
        r.leave();
        auto end = r.end_map();
        if (!ret) return r.fix(std::move(ret).take_error());
        if (!end) return std::move(end).take_error();
        return out;
    }
    return r.invalid_type(fmt::format("struct {}", type));
}

// Builds a row from a member pointer and a reading function. The std::function hides the member's
// type, which lets rows of different types share one vector. The member is assigned only after a
// successful read.
template <class R, class M, class F>
Field<R> field(std::string_view name, bool required, M R::*member, F read, std::string_view alias = {}) {
    return Field<R>{name, alias, required, [member, read](JsonReader& r, R& out) -> Expected<void> {
                        auto v = read(r);
                        if (!v) return std::move(v).take_error();
                        out.*member = std::move(v).value();
                        return {};
                    }};
}

// These give the JsonReader methods a common callable shape, so that field, optional and list can
// take them as arguments.
auto u64 = [](JsonReader& r) { return r.read_u64(); };
auto i64 = [](JsonReader& r) { return r.read_i64(); };
auto f64 = [](JsonReader& r) { return r.read_f64(); };
auto boolean = [](JsonReader& r) { return r.read_bool(); };
auto text = [](JsonReader& r) { return r.read_string(); };
auto any = [](JsonReader& r) { return r.read_any(); };
// T has to be named by the caller, as it cannot be deduced. The outer lambda copies `read` because
// it is stored in a static table; the inner one may refer to it, since it is used only during the
// call.
template <class T, class F>
auto optional(F read) {
    return [read](JsonReader& r) { return r.read_optional<T>([&] { return read(r); }); };
}
// Each element goes through `read`, so a list of records nests: the list and the record inside it
// each take one level of the reader's depth.
template <class T, class F>
auto list(F read) {
    return [read](JsonReader& r) { return r.read_list<T>([&] { return read(r); }); };
}

Expected<DaemonStatus> read_status(JsonReader& r) {
    using S = DaemonStatus;
    // Built once, on the first call, and only read afterwards. Row order is part of the format,
    // being the element order of the array form, so a row inserted in the middle shifts those
    // behind it.
    static const std::vector<Field<S>> fields = {
        field("uptime_secs", true, &S::uptime_secs, u64),
        field("events_collected", true, &S::events_collected, u64, "event_collected"),
        field("db_size_bytes", true, &S::db_size_bytes, u64),
        field("last_sync", false, &S::last_sync, optional<int64_t>(i64)),
        field("active_collectors", true, &S::active_collectors, list<std::string>(text)),
    };
    return read_record(r, "DaemonStatus", fields);
}

Expected<AggregatedMetric> read_metric(JsonReader& r) {
    using M = AggregatedMetric;
    // In array form all eight places count: `[0,60,"cpu",null,null,null,1.5,2]` is complete, while
    // leaving out one null would put 1.5 in the place of productive.
    static const std::vector<Field<M>> fields = {
        field("bucket_start", true, &M::bucket_start, i64),
        field("bucket_seconds", true, &M::bucket_seconds, i64),
        field("metric_type", true, &M::metric_type, text),
        field("app_name", false, &M::app_name, optional<std::string>(text)),
        field("category", false, &M::category, optional<std::string>(text)),
        field("productive", false, &M::productive, optional<bool>(boolean)),
        field("value_seconds", true, &M::value_seconds, f64),
        field("value_count", true, &M::value_count, i64),
    };
    return read_record(r, "AggregatedMetric", fields);
}

Expected<FocusSession> read_focus_session(JsonReader& r) {
    using F = FocusSession;
    // The duration is taken as sent; it is neither computed from the two timestamps nor compared
    // with them.
    static const std::vector<Field<F>> fields = {
        field("start_ts", true, &F::start_ts, i64),
        field("end_ts", true, &F::end_ts, i64),
        field("app_name", true, &F::app_name, text),
        field("category", false, &F::category, optional<std::string>(text)),
        field("duration_secs", true, &F::duration_secs, i64),
        field("interrupted", true, &F::interrupted, boolean),
    };
    return read_record(r, "FocusSession", fields);
}

Expected<ChatResponse> read_chat_response(JsonReader& r) {
    using C = ChatResponse;
    // Only the response text must be present, so `{"response":"hi"}` is a complete object.
    static const std::vector<Field<C>> fields = {
        field("response", true, &C::response, text),
        field("thinking", false, &C::thinking, optional<std::string>(text)),
        field("refresh_tasks", false, &C::refresh_tasks, optional<bool>(boolean)),
        field("refresh_docs", false, &C::refresh_docs, optional<bool>(boolean)),
    };
    return read_record(r, "ChatResponse", fields);
}

Expected<SecurityAlert> read_alert(JsonReader& r) {
    using A = SecurityAlert;
    // The metadata key is required, but its value may be any JSON value and is kept as a tree.
    static const std::vector<Field<A>> fields = {
        field("timestamp", true, &A::timestamp, i64),
        field("event_type", true, &A::event_type, text),
        field("severity", true, &A::severity, text),
        field("alert", true, &A::alert, text),
        field("metadata", true, &A::metadata, any),
    };
    return read_record(r, "SecurityAlert", fields);
}

Expected<ProcessInfo> read_process(JsonReader& r) {
    using P = ProcessInfo;
    static const std::vector<Field<P>> fields = {
        field("name", true, &P::name, text),
        field("cpu_percent", true, &P::cpu_percent, f64),
    };
    return read_record(r, "ProcessInfo", fields);
}

Expected<LiveSnapshot> read_snapshot(JsonReader& r) {
    using L = LiveSnapshot;
    static const std::vector<Field<L>> fields = {
        field("active_window", true, &L::active_window, text),
        field("top_processes", true, &L::top_processes, list<ProcessInfo>(read_process)),
        field("idle_seconds", true, &L::idle_seconds, u64),
        field("focus_state", true, &L::focus_state, text),
    };
    return read_record(r, "LiveSnapshot", fields);
}

// The names that carry data. Keep them in step with the branches of read_variant_data:
// read_envelope uses this list to refuse such a name when it comes as a bare string.
constexpr std::string_view kDataVariants[] = {"Status",         "MetricsResponse", "FocusSessionsResponse",
                                              "ChatResponse",   "SecurityAlerts",  "Error",
                                              "LiveSnapshot"};

// Moves a value that was read into a response and passes an error on unchanged, so each branch
// below can return in one expression.
template <class T>
Expected<DaemonResponse> wrap(Expected<T> v) {
    if (!v) return std::move(v).take_error();
    DaemonResponse out;
    out.data = std::move(v).value();
    return out;
}

// Expects the reader behind the colon. The list variants hold their array directly, as in
// `{"MetricsResponse":[]}`.
Expected<DaemonResponse> read_variant_data(JsonReader& r, std::string_view name) {
    if (name == "Status") return wrap(read_status(r));
    if (name == "MetricsResponse") return wrap(r.read_list<AggregatedMetric>([&] { return read_metric(r); }));
    if (name == "FocusSessionsResponse")
        return wrap(r.read_list<FocusSession>([&] { return read_focus_session(r); }));
    if (name == "ChatResponse") return wrap(read_chat_response(r));
    if (name == "SecurityAlerts") return wrap(r.read_list<SecurityAlert>([&] { return read_alert(r); }));
    if (name == "Error") {
        CV_TRY(text_value, r.read_string());
        DaemonResponse out;
        // An error reported by the daemon is a successful read here: its text arrives as response
        // data, not as the error of the Expected.
        out.data = ErrorText{std::move(text_value)};
        return out;
    }
    if (name == "LiveSnapshot") return wrap(read_snapshot(r));
    // A name outside the seven carries no data: its value must be null.
    auto c = r.ws();
    if (!c) return r.peek_error("EOF while parsing a value");
    if (*c != 'n') return r.invalid_type("unit");
    // Only the first letter has been looked at; ident checks the rest, so a word such as `nope` is
    // still refused.
    r.eat();
    CV_TRY_VOID(r.ident("ull"));
    DaemonResponse out;
    out.data = OtherVariant{};
    return out;
}

// Accepts a bare string, for a variant without data, or an object with exactly one member whose
// key is the variant name.
Expected<DaemonResponse> read_envelope(JsonReader& r) {
    auto c = r.ws();
    if (!c) return r.peek_error("EOF while parsing a value");
    if (*c == '"') {
        r.eat();
        CV_TRY(name, r.string_body());
        if (std::find(std::begin(kDataVariants), std::end(kDataVariants), name) != std::end(kDataVariants))
            return err("invalid type: unit variant, expected newtype variant");
        DaemonResponse out;
        // The unknown name itself is not kept, so a caller cannot tell one such variant from
        // another.
        out.data = OtherVariant{};
        return out;
    }
    if (*c != '{') return r.peek_error("expected value");
    CV_TRY_VOID(r.enter());
    r.eat();
    auto value = [&]() -> Expected<DaemonResponse> {
        CV_TRY(name, r.read_string("variant identifier"));
        CV_TRY_VOID(r.object_colon());
        return read_variant_data(r, name);
    }();
    r.leave();
    // No fix is needed at this level, as read_record and read_list have already passed their own
    // errors through it.
    if (!value) return value;
    auto close = r.ws();
    if (!close) return r.error("EOF while parsing an object");
    // A comma lands here too, so a second member after the variant is refused with "expected
    // value".
    if (*close != '}') return r.error("expected value");
    r.eat();
    return value;
}

}  // namespace

Expected<DaemonResponse> deserialize_daemon_response(std::string_view line) {
    JsonReader r(line);
    CV_TRY(response, read_envelope(r));
    // Tests whether a character is there, not which one. White space after the value is accepted,
    // while a second JSON value on the line is an error.
    if (r.ws()) return r.peek_error("trailing characters");
    return response;
}

// ---- results --------------------------------------------------------------------------------

Json to_json(const DaemonStatus& v) {
    Json o = Json::object();
    o["uptime_secs"] = v.uptime_secs;
    o["events_collected"] = v.events_collected;
    o["db_size_bytes"] = v.db_size_bytes;
    // An absent value is written as null, so the key stays in the output.
    o["last_sync"] = optional_value(v.last_sync);
    o["active_collectors"] = v.active_collectors;
    return o;
}

// Writes app_name, category and productive as null when they are absent, so each metric has the
// same eight keys.
Json to_json(const AggregatedMetric& v) {
    Json o = Json::object();
    o["bucket_start"] = v.bucket_start;
    o["bucket_seconds"] = v.bucket_seconds;
    o["metric_type"] = v.metric_type;
    o["app_name"] = optional_value(v.app_name);
    o["category"] = optional_value(v.category);
    o["productive"] = optional_value(v.productive);
    o["value_seconds"] = v.value_seconds;
    o["value_count"] = v.value_count;
    return o;
}

Json to_json(const FocusSession& v) {
    Json o = Json::object();
    o["start_ts"] = v.start_ts;
    o["end_ts"] = v.end_ts;
    o["app_name"] = v.app_name;
    o["category"] = optional_value(v.category);
    o["duration_secs"] = v.duration_secs;
    o["interrupted"] = v.interrupted;
    return o;
}

Json to_json(const ChatResponse& v) {
    Json o = Json::object();
    o["response"] = v.response;
    o["thinking"] = optional_value(v.thinking);
    o["refresh_tasks"] = optional_value(v.refresh_tasks);
    o["refresh_docs"] = optional_value(v.refresh_docs);
    return o;
}

Json to_json(const SecurityAlert& v) {
    Json o = Json::object();
    o["timestamp"] = v.timestamp;
    o["event_type"] = v.event_type;
    o["severity"] = v.severity;
    o["alert"] = v.alert;
    // The tree goes out as it was read, with no field of it interpreted.
    o["metadata"] = v.metadata;
    return o;
}

Json to_json(const ProcessInfo& v) {
    Json o = Json::object();
    o["name"] = v.name;
    o["cpu_percent"] = v.cpu_percent;
    return o;
}

Json to_json(const LiveSnapshot& v) {
    Json o = Json::object();
    o["active_window"] = v.active_window;
    // The elements are records, so the list is converted through to_json, whereas the strings of
    // active_collectors are assigned directly.
    o["top_processes"] = to_json(v.top_processes);
    o["idle_seconds"] = v.idle_seconds;
    o["focus_state"] = v.focus_state;
    return o;
}

}  // namespace corvanta::monitor
