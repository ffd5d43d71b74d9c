#include "commands/monitor_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace corvanta::monitor {

// ---- requests -----------------------------------------------------------------------------

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <class T>
Json optional_value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json tagged(std::string_view name, Json data) {
    Json out = Json::object();
    out[std::string(name)] = std::move(data);
    return out;
}

}  // namespace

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
                return Json(std::string(name));
            }
        },
        request);
    // Compact, raw UTF-8, control characters escaped: never a raw line feed.
    return dump_json(j);
}

// ---- the response reader --------------------------------------------------------------------

namespace {

// Errors made without a position (missing and duplicate fields, wrong lengths, wrong kinds of
// values) take the position of the value that contains them, as the reader leaves it.
constexpr char kUnpositioned = '\x1f';

Error custom(std::string message) { return err(std::string(1, kUnpositioned) + message); }

struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;

    std::string unexpected() const {
        switch (kind) {
            case Kind::Unsigned: return fmt::format("integer `{}`", u);
            case Kind::Signed: return fmt::format("integer `{}`", i);
            case Kind::Float: return fmt::format("floating point `{}`", float_text(f));
        }
        return {};
    }
};

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // ---- positions and errors
    Error at(std::string_view message, size_t column) const {
        return err(fmt::format("{} at line 1 column {}", message, column));
    }
    Error error(std::string_view message) const { return at(message, i_); }
    Error peek_error(std::string_view message) const { return at(message, std::min(s_.size(), i_ + 1)); }
    Error fix(Error e) const {
        if (!e.message.empty() && e.message[0] == kUnpositioned) return error(std::string_view(e.message).substr(1));
        return e;
    }
    template <class T>
    Expected<T> fixed(Expected<T> v) const {
        if (v) return v;
        return fix(std::move(v).take_error());
    }

    std::optional<char> ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
        if (i_ == s_.size()) return std::nullopt;
        return s_[i_];
    }
    std::optional<char> peek() const {
        if (i_ >= s_.size()) return std::nullopt;
        return s_[i_];
    }
    void eat() { ++i_; }

    // Depth of open arrays and objects: at most 127.
    Expected<void> enter() {
        if (--depth_ == 0) return peek_error("recursion limit exceeded");
        return {};
    }
    void leave() { ++depth_; }

    // ---- scalars
    Expected<void> ident(std::string_view rest) {
        for (char expected : rest) {
            if (i_ >= s_.size()) return error("EOF while parsing a value");
            char c = s_[i_++];
            if (c != expected) return error("expected ident");
        }
        return {};
    }

    // After the opening quote.
    Expected<std::string> string_body() {
        std::string out;
        while (true) {
            if (i_ >= s_.size()) return error("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) return error("EOF while parsing a string");
                char e = s_[i_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        CV_TRY(cp, unicode_escape());
                        append_utf8(out, cp);
                        break;
                    }
                    default: return error("invalid escape");
                }
                continue;
            }
            if (c < 0x20) {
                ++i_;
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            out += static_cast<char>(c);
            ++i_;
        }
    }

    Expected<uint32_t> hex4() {
        if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            return error("EOF while parsing a string");
        }
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            uint32_t d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return error("invalid escape");
            v = v * 16 + d;
        }
        return v;
    }

    // After "\u".
    Expected<uint32_t> unicode_escape() {
        CV_TRY(first, hex4());
        if (first >= 0xDC00 && first <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (first < 0xD800 || first > 0xDBFF) return first;
        for (char expected : {'\\', 'u'}) {
            if (i_ >= s_.size()) return error("EOF while parsing a string");
            if (s_[i_++] != expected) return error("unexpected end of hex escape");
        }
        CV_TRY(second, hex4());
        if (second < 0xDC00 || second > 0xDFFF) return error("lone leading surrogate in hex escape");
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }

    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool digit_at(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

    // At '-' or a digit.
    Expected<Number> number() {
        size_t start = i_;
        bool positive = true;
        if (s_[i_] == '-') {
            positive = false;
            ++i_;
        }
        if (i_ >= s_.size()) return error("EOF while parsing a value");
        char first = s_[i_++];
        uint64_t sig = 0;
        bool overflow = false;
        if (first == '0') {
            if (digit_at(i_)) return peek_error("invalid number");
        } else if (first >= '1' && first <= '9') {
            sig = static_cast<uint64_t>(first - '0');
            while (digit_at(i_)) {
                uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
                if (!overflow && sig > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
                if (!overflow) sig = sig * 10 + d;
                ++i_;
            }
        } else {
            return error("invalid number");
        }
        bool is_float = overflow;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (!digit_at(i_)) {
                if (i_ >= s_.size()) return peek_error("EOF while parsing a value");
                return peek_error("invalid number");
            }
            while (digit_at(i_)) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) return error("EOF while parsing a value");
            if (!digit_at(i_)) {
                ++i_;
                return error("invalid number");
            }
            while (digit_at(i_)) ++i_;
        }
        Number n;
        if (is_float) {
            double v = 0;
            auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, v);
            if (ec == std::errc::result_out_of_range || !std::isfinite(v)) {
                // An underflow reads as zero; an overflow is out of range.
                if (std::fabs(v) < 1) v = positive ? 0.0 : -0.0;
                else return error("number out of range");
            }
            n.kind = Number::Kind::Float;
            n.f = v;
            return n;
        }
        if (positive) {
            n.kind = Number::Kind::Unsigned;
            n.u = sig;
        } else if (sig == 0 || sig > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
            // "-0" and integers below the signed range read as floating point.
            n.kind = Number::Kind::Float;
            n.f = -static_cast<double>(sig);
        } else {
            n.kind = Number::Kind::Signed;
            n.i = static_cast<int64_t>(0 - sig);
        }
        return n;
    }

    // The unexpected-kind error for a value that is not what `expected` names; consumes a
    // scalar, stops at '[' and '{'.
    Error invalid_type(std::string_view expected) {
        auto c = peek();
        std::string found;
        if (!c) return peek_error("EOF while parsing a value");
        switch (*c) {
            case 'n':
                eat();
                if (auto r = ident("ull"); !r) return std::move(r).take_error();
                found = "null";
                break;
            case 't':
                eat();
                if (auto r = ident("rue"); !r) return std::move(r).take_error();
                found = "boolean `true`";
                break;
            case 'f':
                eat();
                if (auto r = ident("alse"); !r) return std::move(r).take_error();
                found = "boolean `false`";
                break;
            case '"': {
                eat();
                auto s = string_body();
                if (!s) return std::move(s).take_error();
                found = "string " + debug_quote(*s);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) {
                    auto n = number();
                    if (!n) return std::move(n).take_error();
                    found = n->unexpected();
                    break;
                }
                return peek_error("expected value");
        }
        return error(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    // ---- typed values
    Expected<uint64_t> read_u64() {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c != '-' && !(*c >= '0' && *c <= '9')) return invalid_type("u64");
        CV_TRY(n, number());
        if (n.kind == Number::Kind::Unsigned) return n.u;
        if (n.kind == Number::Kind::Signed) return error(fmt::format("invalid value: {}, expected u64", n.unexpected()));
        return error(fmt::format("invalid type: {}, expected u64", n.unexpected()));
    }

    Expected<int64_t> read_i64() {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c != '-' && !(*c >= '0' && *c <= '9')) return invalid_type("i64");
        CV_TRY(n, number());
        if (n.kind == Number::Kind::Signed) return n.i;
        if (n.kind == Number::Kind::Unsigned) {
            if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n.u);
            return error(fmt::format("invalid value: {}, expected i64", n.unexpected()));
        }
        return error(fmt::format("invalid type: {}, expected i64", n.unexpected()));
    }

    Expected<double> read_f64() {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c != '-' && !(*c >= '0' && *c <= '9')) return invalid_type("f64");
        CV_TRY(n, number());
        switch (n.kind) {
            case Number::Kind::Unsigned: return static_cast<double>(n.u);
            case Number::Kind::Signed: return static_cast<double>(n.i);
            case Number::Kind::Float: return n.f;
        }
        return 0.0;
    }

    Expected<bool> read_bool() {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c == 't') {
            eat();
            CV_TRY_VOID(ident("rue"));
            return true;
        }
        if (*c == 'f') {
            eat();
            CV_TRY_VOID(ident("alse"));
            return false;
        }
        return invalid_type("a boolean");
    }

    Expected<std::string> read_string(std::string_view expected = "a string") {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c != '"') return invalid_type(expected);
        eat();
        return string_body();
    }

    template <class T, class F>
    Expected<std::optional<T>> read_optional(F&& read) {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c == 'n') {
            eat();
            CV_TRY_VOID(ident("ull"));
            return std::optional<T>{};
        }
        CV_TRY(v, read());
        return std::optional<T>(std::move(v));
    }

    // The members of a sequence: `element` reads one value at the reader's position.
    Expected<void> sequence_elements(const std::function<Expected<void>()>& element) {
        bool first = true;
        while (true) {
            auto c = ws();
            if (!c) return peek_error("EOF while parsing a list");
            if (*c == ']') return {};
            if (!first) {
                if (*c != ',') return peek_error("expected `,` or `]`");
                eat();
                c = ws();
                if (!c) return peek_error("EOF while parsing a value");
                if (*c == ']') return peek_error("trailing comma");
            }
            first = false;
            CV_TRY_VOID(element());
        }
    }

    Expected<void> end_seq() {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a list");
        if (*c == ']') {
            eat();
            return {};
        }
        if (*c == ',') {
            eat();
            auto n = ws();
            if (n && *n == ']') return peek_error("trailing comma");
            return peek_error("trailing characters");
        }
        return peek_error("trailing characters");
    }

    Expected<void> end_map() {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing an object");
        if (*c == '}') {
            eat();
            return {};
        }
        if (*c == ',') return peek_error("trailing comma");
        return peek_error("trailing characters");
    }

    Expected<void> object_colon() {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing an object");
        if (*c != ':') return peek_error("expected `:`");
        eat();
        return {};
    }

    // The next key of an object, or nullopt at its end (the brace is left unread).
    Expected<std::optional<std::string>> next_key(bool& first) {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing an object");
        if (*c == '}') return std::optional<std::string>{};
        if (!first) {
            if (*c != ',') return peek_error("expected `,` or `}`");
            eat();
            c = ws();
        }
        first = false;
        if (!c) return peek_error("EOF while parsing a value");
        if (*c == '}') return peek_error("trailing comma");
        if (*c != '"') return peek_error("key must be a string");
        eat();
        CV_TRY(key, string_body());
        return std::optional<std::string>(std::move(key));
    }

    template <class T, class F>
    Expected<std::vector<T>> read_list(F&& read) {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c != '[') return invalid_type("a sequence");
        CV_TRY_VOID(enter());
        eat();
        std::vector<T> out;
        auto ret = sequence_elements([&]() -> Expected<void> {
            CV_TRY(v, read());
            out.push_back(std::move(v));
            return {};
        });
        leave();
        auto end = end_seq();
        if (!ret) return fix(std::move(ret).take_error());
        if (!end) return std::move(end).take_error();
        return out;
    }

    // Any JSON value, kept as a tree (a repeated key keeps its first place and its last value).
    Expected<Json> read_any() {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        switch (*c) {
            case 'n': eat(); CV_TRY_VOID(ident("ull")); return Json(nullptr);
            case 't': eat(); CV_TRY_VOID(ident("rue")); return Json(true);
            case 'f': eat(); CV_TRY_VOID(ident("alse")); return Json(false);
            case '"': {
                eat();
                CV_TRY(s, string_body());
                return Json(std::move(s));
            }
            case '[': {
                CV_TRY_VOID(enter());
                eat();
                Json out = Json::array();
                auto ret = sequence_elements([&]() -> Expected<void> {
                    CV_TRY(v, read_any());
                    out.push_back(std::move(v));
                    return {};
                });
                leave();
                if (!ret) return std::move(ret).take_error();
                CV_TRY_VOID(end_seq());
                return out;
            }
            case '{': {
                CV_TRY_VOID(enter());
                eat();
                Json out = Json::object();
                bool first = true;
                Expected<void> ret;
                while (true) {
                    auto key = next_key(first);
                    if (!key) {
                        ret = std::move(key).take_error();
                        break;
                    }
                    if (!*key) break;
                    if (auto colon = object_colon(); !colon) {
                        ret = std::move(colon).take_error();
                        break;
                    }
                    auto v = read_any();
                    if (!v) {
                        ret = std::move(v).take_error();
                        break;
                    }
                    out[**key] = std::move(v).value();
                }
                leave();
                if (!ret) return std::move(ret).take_error();
                CV_TRY_VOID(end_map());
                return out;
            }
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) {
                    CV_TRY(n, number());
                    switch (n.kind) {
                        case Number::Kind::Unsigned: return Json(n.u);
                        case Number::Kind::Signed: return Json(n.i);
                        case Number::Kind::Float: return Json(n.f);
                    }
                }
                return peek_error("expected value");
        }
    }

    size_t position() const { return i_; }

private:
    std::string_view s_;
    size_t i_ = 0;
    int depth_ = 128;
};

// ---- records ------------------------------------------------------------------------------

template <class R>
struct Field {
    std::string_view name;
    std::string_view alias;  // another accepted name, or empty
    bool required;
    std::function<Expected<void>(Reader&, R&)> read;
};

template <class R>
Expected<R> read_record(Reader& r, std::string_view type, const std::vector<Field<R>>& fields) {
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
                    return custom(fmt::format("invalid length {}, expected struct {} with {} element{}", n, type,
                                              fields.size(), fields.size() == 1 ? "" : "s"));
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
                    return custom(fmt::format("duplicate field `{}`", fields[index].name));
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
                if (fields[k].required && !seen[k]) return custom(fmt::format("missing field `{}`", fields[k].name));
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

template <class R, class M, class F>
Field<R> field(std::string_view name, bool required, M R::*member, F read, std::string_view alias = {}) {
    return Field<R>{name, alias, required, [member, read](Reader& r, R& out) -> Expected<void> {
                        auto v = read(r);
                        if (!v) return std::move(v).take_error();
                        out.*member = std::move(v).value();
                        return {};
                    }};
}

auto u64 = [](Reader& r) { return r.read_u64(); };
auto i64 = [](Reader& r) { return r.read_i64(); };
auto f64 = [](Reader& r) { return r.read_f64(); };
auto boolean = [](Reader& r) { return r.read_bool(); };
auto text = [](Reader& r) { return r.read_string(); };
auto any = [](Reader& r) { return r.read_any(); };
template <class T, class F>
auto optional(F read) {
    return [read](Reader& r) { return r.read_optional<T>([&] { return read(r); }); };
}
template <class T, class F>
auto list(F read) {
    return [read](Reader& r) { return r.read_list<T>([&] { return read(r); }); };
}

Expected<DaemonStatus> read_status(Reader& r) {
    using S = DaemonStatus;
    static const std::vector<Field<S>> fields = {
        field("uptime_secs", true, &S::uptime_secs, u64),
        field("events_collected", true, &S::events_collected, u64, "event_collected"),
        field("db_size_bytes", true, &S::db_size_bytes, u64),
        field("last_sync", false, &S::last_sync, optional<int64_t>(i64)),
        field("active_collectors", true, &S::active_collectors, list<std::string>(text)),
    };
    return read_record(r, "DaemonStatus", fields);
}

Expected<AggregatedMetric> read_metric(Reader& r) {
    using M = AggregatedMetric;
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

Expected<FocusSession> read_focus_session(Reader& r) {
    using F = FocusSession;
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

Expected<ChatResponse> read_chat_response(Reader& r) {
    using C = ChatResponse;
    static const std::vector<Field<C>> fields = {
        field("response", true, &C::response, text),
        field("thinking", false, &C::thinking, optional<std::string>(text)),
        field("refresh_tasks", false, &C::refresh_tasks, optional<bool>(boolean)),
        field("refresh_docs", false, &C::refresh_docs, optional<bool>(boolean)),
    };
    return read_record(r, "ChatResponse", fields);
}

Expected<SecurityAlert> read_alert(Reader& r) {
    using A = SecurityAlert;
    static const std::vector<Field<A>> fields = {
        field("timestamp", true, &A::timestamp, i64),
        field("event_type", true, &A::event_type, text),
        field("severity", true, &A::severity, text),
        field("alert", true, &A::alert, text),
        field("metadata", true, &A::metadata, any),
    };
    return read_record(r, "SecurityAlert", fields);
}

Expected<ProcessInfo> read_process(Reader& r) {
    using P = ProcessInfo;
    static const std::vector<Field<P>> fields = {
        field("name", true, &P::name, text),
        field("cpu_percent", true, &P::cpu_percent, f64),
    };
    return read_record(r, "ProcessInfo", fields);
}

Expected<LiveSnapshot> read_snapshot(Reader& r) {
    using L = LiveSnapshot;
    static const std::vector<Field<L>> fields = {
        field("active_window", true, &L::active_window, text),
        field("top_processes", true, &L::top_processes, list<ProcessInfo>(read_process)),
        field("idle_seconds", true, &L::idle_seconds, u64),
        field("focus_state", true, &L::focus_state, text),
    };
    return read_record(r, "LiveSnapshot", fields);
}

constexpr std::string_view kDataVariants[] = {"Status",         "MetricsResponse", "FocusSessionsResponse",
                                              "ChatResponse",   "SecurityAlerts",  "Error",
                                              "LiveSnapshot"};

template <class T>
Expected<DaemonResponse> wrap(Expected<T> v) {
    if (!v) return std::move(v).take_error();
    DaemonResponse out;
    out.data = std::move(v).value();
    return out;
}

Expected<DaemonResponse> read_variant_data(Reader& r, std::string_view name) {
    if (name == "Status") return wrap(read_status(r));
    if (name == "MetricsResponse") return wrap(r.read_list<AggregatedMetric>([&] { return read_metric(r); }));
    if (name == "FocusSessionsResponse")
        return wrap(r.read_list<FocusSession>([&] { return read_focus_session(r); }));
    if (name == "ChatResponse") return wrap(read_chat_response(r));
    if (name == "SecurityAlerts") return wrap(r.read_list<SecurityAlert>([&] { return read_alert(r); }));
    if (name == "Error") {
        CV_TRY(text_value, r.read_string());
        DaemonResponse out;
        out.data = ErrorText{std::move(text_value)};
        return out;
    }
    if (name == "LiveSnapshot") return wrap(read_snapshot(r));
    // A name outside the seven carries no data: its value must be null.
    auto c = r.ws();
    if (!c) return r.peek_error("EOF while parsing a value");
    if (*c != 'n') return r.invalid_type("unit");
    r.eat();
    CV_TRY_VOID(r.ident("ull"));
    DaemonResponse out;
    out.data = OtherVariant{};
    return out;
}

Expected<DaemonResponse> read_envelope(Reader& r) {
    auto c = r.ws();
    if (!c) return r.peek_error("EOF while parsing a value");
    if (*c == '"') {
        r.eat();
        CV_TRY(name, r.string_body());
        if (std::find(std::begin(kDataVariants), std::end(kDataVariants), name) != std::end(kDataVariants))
            return err("invalid type: unit variant, expected newtype variant");
        DaemonResponse out;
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
    if (!value) return value;
    auto close = r.ws();
    if (!close) return r.error("EOF while parsing an object");
    if (*close != '}') return r.error("expected value");
    r.eat();
    return value;
}

}  // namespace

Expected<DaemonResponse> deserialize_daemon_response(std::string_view line) {
    Reader r(line);
    CV_TRY(response, read_envelope(r));
    if (r.ws()) return r.peek_error("trailing characters");
    return response;
}

// ---- results --------------------------------------------------------------------------------

Json to_json(const DaemonStatus& v) {
    Json o = Json::object();
    o["uptime_secs"] = v.uptime_secs;
    o["events_collected"] = v.events_collected;
    o["db_size_bytes"] = v.db_size_bytes;
    o["last_sync"] = optional_value(v.last_sync);
    o["active_collectors"] = v.active_collectors;
    return o;
}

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
    o["top_processes"] = to_json(v.top_processes);
    o["idle_seconds"] = v.idle_seconds;
    o["focus_state"] = v.focus_state;
    return o;
}

}  // namespace corvanta::monitor
