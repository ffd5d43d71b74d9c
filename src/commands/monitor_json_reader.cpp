#include "commands/monitor_json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/json_decode.hpp"

namespace corvanta::monitor {

std::string Number::unexpected() const {
    switch (kind) {
        case Kind::Unsigned: return decode_text::found_integer(u);
        case Kind::Signed: return decode_text::found_integer(i);
        case Kind::Float: return decode_text::found_float(f);
    }
    return {};
}

// The line is fixed at 1, so the column alone gives the place. That suits a reply that was cut at
// its first line feed.
Error JsonReader::at(std::string_view message, size_t column) const {
    return err(fmt::format("{} at line 1 column {}", message, column));
}

Error JsonReader::fix(Error e) const {
    if (e.kind == ErrorKind::Unpositioned) return error(e.message);
    return e;
}

std::optional<char> JsonReader::ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    // The character is returned but not consumed; the caller decides whether to eat it. An empty
    // result means the end of the text.
    if (i_ == s_.size()) return std::nullopt;
    return s_[i_];
}

// The caller has already consumed the first letter, so "null" is checked with the rest "ull". What
// follows the word is not looked at here: in "nullx" the x is left for the next read to refuse.
Expected<void> JsonReader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) return error("EOF while parsing a value");
        // The cursor moves before the comparison, so on a mismatch it already stands behind the
        // wrong character.
        char c = s_[i_++];
        if (c != expected) return error("expected ident");
    }
    return {};
}

// After the opening quote.
Expected<std::string> JsonReader::string_body() {
    std::string out;
    while (true) {
        if (i_ >= s_.size()) return error("EOF while parsing a string");
        // The cast matters for bytes from 0x80 up: as a signed char they would be negative and
        // fall under the control character test below. They are copied unchanged, so the encoding
        // is not checked here.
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
                    // The cursor stands behind the "u". The call may consume a second escape as
                    // well, when the two form a surrogate pair.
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

// Reads exactly four hex digits in either case. With fewer than four characters left the cursor
// jumps to the end, so the error points there.
Expected<uint32_t> JsonReader::hex4() {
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
        // "20AC" builds up as 2, 32, 522, 8364, which is 0x20AC.
        v = v * 16 + d;
    }
    return v;
}

// After "\u".
Expected<uint32_t> JsonReader::unicode_escape() {
    CV_TRY(first, hex4());
    // The range DC00 to DFFF is only valid as the second half of a pair, so it cannot come first.
    if (first >= 0xDC00 && first <= 0xDFFF) return error("lone leading surrogate in hex escape");
    // Code points outside the surrogate range are complete after one escape.
    if (first < 0xD800 || first > 0xDBFF) return first;
    for (char expected : {'\\', 'u'}) {
        if (i_ >= s_.size()) return error("EOF while parsing a string");
        if (s_[i_++] != expected) return error("unexpected end of hex escape");
    }
    CV_TRY(second, hex4());
    if (second < 0xDC00 || second > 0xDFFF) return error("lone leading surrogate in hex escape");
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
    // largest pair gives 0x10FFFF, so the result stays inside Unicode.
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
}

// Expects a code point that is not a surrogate and is at most 0x10FFFF, which unicode_escape
// ensures. For example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void JsonReader::append_utf8(std::string& out, uint32_t cp) {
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

// At '-' or a digit.
Expected<Number> JsonReader::number() {
    // Kept so that a floating-point value can be converted later from the full text, sign
    // included. The next access has no bounds check, which is why the cursor must already be at a
    // character.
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
        // A leading zero may not be followed by a digit: "0" and "0.5" pass, "01" is refused.
        if (digit_at(i_)) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
        sig = static_cast<uint64_t>(first - '0');
        while (digit_at(i_)) {
            uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
            // Tests before multiplying, so `sig` never wraps. At 1844674407370955161 a next digit
            // 5 still fits and gives the largest uint64_t, while a 6 sets the flag.
            if (!overflow && sig > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
            // After an overflow the remaining digits are still consumed, but `sig` is no longer
            // used: the value is then converted from the text.
            if (!overflow) sig = sig * 10 + d;
            ++i_;
        }
    } else {
        return error("invalid number");
    }
    // An integer too large for 64 bits is not refused; it is read as floating point.
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
        is_float = true;
        ++i_;
        // At least one digit must follow the point, so "1." is an error.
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
            // Steps over the offending character before the error is built.
            ++i_;
            return error("invalid number");
        }
        while (digit_at(i_)) ++i_;
    }
    Number n;
    if (is_float) {
        double v = 0;
        // from_chars does not depend on the locale, so the point is always the decimal separator.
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
        // `sig` holds the limit of int64_t plus one at most: "-9223372036854775808" is still
        // Signed, and one lower becomes Float. Zero goes this way too, because an integer cannot
        // keep the sign of "-0".
        n.u = sig;
    } else if (sig == 0 || sig > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        // "-0" and integers below the signed range read as floating point.
        n.kind = Number::Kind::Float;
        n.f = -static_cast<double>(sig);
    } else {
        n.kind = Number::Kind::Signed;
        // Negating in unsigned arithmetic avoids signed overflow for the lowest value; for 5 the
        // wrapped result converts to -5.
        n.i = static_cast<int64_t>(0 - sig);
    }
    return n;
}

// The unexpected-kind error for a value that is not what `expected` names; consumes a
// scalar, stops at '[' and '{'.
Error JsonReader::invalid_type(std::string_view expected) {
    auto c = peek();
    std::string found;
    if (!c) return peek_error("EOF while parsing a value");
    switch (*c) {
        case 'n':
            eat();
            if (auto r = ident("ull"); !r) return std::move(r).take_error();
            found = decode_text::kFoundNull;
            break;
        case 't':
            eat();
            if (auto r = ident("rue"); !r) return std::move(r).take_error();
            found = decode_text::found_boolean(true);
            break;
        case 'f':
            eat();
            if (auto r = ident("alse"); !r) return std::move(r).take_error();
            found = decode_text::found_boolean(false);
            break;
        case '"': {
            eat();
            auto s = string_body();
            if (!s) return std::move(s).take_error();
            found = decode_text::found_string(*s);
            break;
        }
        case '[': found = decode_text::kFoundSequence; break;
        case '{': found = decode_text::kFoundMap; break;
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                auto n = number();
                if (!n) return std::move(n).take_error();
                found = n->unexpected();
                break;
            }
            return peek_error("expected value");
    }
    return error(decode_text::invalid_type(found, expected));
}

Expected<uint64_t> JsonReader::read_u64() {
    auto c = ws();
    if (!c) return peek_error("EOF while parsing a value");
    if (*c != '-' && !(*c >= '0' && *c <= '9')) return invalid_type("u64");
    CV_TRY(n, number());
    if (n.kind == Number::Kind::Unsigned) return n.u;
    if (n.kind == Number::Kind::Signed) return error(decode_text::invalid_value(n.unexpected(), "u64"));
    return error(decode_text::invalid_type(n.unexpected(), "u64"));
}

Expected<int64_t> JsonReader::read_i64() {
    auto c = ws();
    if (!c) return peek_error("EOF while parsing a value");
    if (*c != '-' && !(*c >= '0' && *c <= '9')) return invalid_type("i64");
    CV_TRY(n, number());
    if (n.kind == Number::Kind::Signed) return n.i;
    if (n.kind == Number::Kind::Unsigned) {
        if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n.u);
        return error(decode_text::invalid_value(n.unexpected(), "i64"));
    }
    return error(decode_text::invalid_type(n.unexpected(), "i64"));
}

Expected<double> JsonReader::read_f64() {
    auto c = ws();
    if (!c) return peek_error("EOF while parsing a value");
    if (*c != '-' && !(*c >= '0' && *c <= '9')) return invalid_type("f64");
    CV_TRY(n, number());
    // Integers are accepted where a double is wanted; above 2^53 the conversion may round.
    switch (n.kind) {
        case Number::Kind::Unsigned: return static_cast<double>(n.u);
        case Number::Kind::Signed: return static_cast<double>(n.i);
        case Number::Kind::Float: return n.f;
    }
    return 0.0;
}

Expected<bool> JsonReader::read_bool() {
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
    // Numbers and quoted words are not converted: 1 and "true" both end here.
    return invalid_type("a boolean");
}

// `expected` is used only for the wording of a type error and does not affect what is accepted.
Expected<std::string> JsonReader::read_string(std::string_view expected) {
    auto c = ws();
    if (!c) return peek_error("EOF while parsing a value");
    if (*c != '"') return invalid_type(expected);
    eat();
    return string_body();
}

// The members of a sequence: `element` reads one value at the reader's position.
Expected<void> JsonReader::sequence_elements(const std::function<Expected<void>()>& element) {
    // Starts behind the opening bracket. `element` must consume exactly one value, since the loop
    // next expects a comma or the closing bracket.
    bool first = true;
    while (true) {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a list");
        // The bracket is left for end_seq, so a caller can do its own work between the last
        // element and the end.
        if (*c == ']') return {};
        if (!first) {
            if (*c != ',') return peek_error("expected `,` or `]`");
            eat();
            c = ws();
            if (!c) return peek_error("EOF while parsing a value");
            // Tested here so that "[1,]" is reported as a trailing comma and not as a missing
            // value.
            if (*c == ']') return peek_error("trailing comma");
        }
        first = false;
        CV_TRY_VOID(element());
    }
}

// After sequence_elements has succeeded the bracket is next. The other branches serve a caller
// that stops earlier, and they tell a trailing comma from surplus elements.
Expected<void> JsonReader::end_seq() {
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

// Like end_seq, it consumes the closing character that the key loop left unread.
Expected<void> JsonReader::end_map() {
    auto c = ws();
    if (!c) return peek_error("EOF while parsing an object");
    if (*c == '}') {
        eat();
        return {};
    }
    if (*c == ',') return peek_error("trailing comma");
    return peek_error("trailing characters");
}

Expected<void> JsonReader::object_colon() {
    auto c = ws();
    if (!c) return peek_error("EOF while parsing an object");
    if (*c != ':') return peek_error("expected `:`");
    eat();
    return {};
}

// The next key of an object, or nullopt at its end (the brace is left unread).
Expected<std::optional<std::string>> JsonReader::next_key(bool& first) {
    // `first` belongs to the caller and must start as true for each object; it decides whether a
    // comma is required. An empty optional means the end of the object, while a failure comes back
    // as the error of the outer Expected.
    auto c = ws();
    if (!c) return peek_error("EOF while parsing an object");
    if (*c == '}') return std::optional<std::string>{};
    if (!first) {
        if (*c != ',') return peek_error("expected `,` or `}`");
        eat();
        c = ws();
    }
    first = false;
    // Checked again because the character was read anew behind the comma.
    if (!c) return peek_error("EOF while parsing a value");
    if (*c == '}') return peek_error("trailing comma");
    if (*c != '"') return peek_error("key must be a string");
    eat();
    CV_TRY(key, string_body());
    return std::optional<std::string>(std::move(key));
}

// Any JSON value, kept as a tree (a repeated key keeps its first place and its last value).
Expected<Json> JsonReader::read_any() {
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
            // enter() can refuse, and then the bracket stays unread. Once it has succeeded,
            // leave() must run on every way out.
            CV_TRY_VOID(enter());
            eat();
            Json out = Json::array();
            auto ret = sequence_elements([&]() -> Expected<void> {
                // Nested values are read by recursion, one level for each open bracket.
                CV_TRY(v, read_any());
                out.push_back(std::move(v));
                return {};
            });
            // Runs before the result is looked at, so that a failed element does not skip it.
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
            // Errors are stored here and end the loop with break; returning directly would bypass
            // leave().
            Expected<void> ret;
            while (true) {
                auto key = next_key(first);
                if (!key) {
                    ret = std::move(key).take_error();
                    break;
                }
                // The outer result was fine but holds no key: the closing brace is next.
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
                // The kind is kept, so 64-bit integers go into the tree exactly and do not pass
                // through a double.
                switch (n.kind) {
                    case Number::Kind::Unsigned: return Json(n.u);
                    case Number::Kind::Signed: return Json(n.i);
                    case Number::Kind::Float: return Json(n.f);
                }
            }
            // Reached by a character that cannot start a value, such as a comma or a closing
            // bracket.
            return peek_error("expected value");
    }
}

}  // namespace corvanta::monitor
