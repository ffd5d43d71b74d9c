#include "util/json.hpp"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace corvanta {

namespace {

enum class ByteArrays : bool { Keep, Compact };

// SAX handler that builds an ordered_json DOM but appends repeated keys instead of overwriting.
// It stops the parse at the depth limit. With ByteArrays::Compact the innermost open array
// collects its elements as bytes for as long as they are all integers 0-255; the first other
// element turns the bytes collected so far into numbers.
class DuplicateKeepingBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // A byte array decoded before the parse: the array opened `index`-th in document order
    // (counting from 0) becomes these bytes.
    struct PresetBytes {
        std::size_t index;
        std::vector<uint8_t> bytes;
    };

    explicit DuplicateKeepingBuilder(ByteArrays bytes, std::vector<PresetBytes>* preset = nullptr)
        : compact_(bytes == ByteArrays::Compact), preset_(preset) {}

    Json root;
    std::string error;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) {
        if (collecting_ && v >= 0 && v <= 255) {
            bytes_.push_back(static_cast<uint8_t>(v));
            return true;
        }
        return put(Json(v));
    }
    bool number_unsigned(number_unsigned_t v) {
        if (collecting_ && v <= 255) {
            bytes_.push_back(static_cast<uint8_t>(v));
            return true;
        }
        return put(Json(v));
    }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!open(Json::array())) return false;
        collecting_ = compact_;
        std::size_t index = arrays_opened_++;
        if (preset_ && next_preset_ < preset_->size() && (*preset_)[next_preset_].index == index) {
            *stack_.back() = Json::binary(std::move((*preset_)[next_preset_++].bytes));
            collecting_ = false;
        }
        return true;
    }
    bool end_array() {
        if (collecting_) {
            collecting_ = false;
            if (!bytes_.empty()) *stack_.back() = Json::binary(std::exchange(bytes_, {}));
        }
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    bool open(Json v) {
        if (stack_.size() >= kMaxJsonDepth) {
            error = kJsonTooDeep;
            return false;
        }
        stack_.push_back(slot_for_value(std::move(v)));
        return true;
    }

    bool put(Json v) {
        slot_for_value(std::move(v));
        return true;
    }

    // The bytes collected so far become ordinary elements of the open array.
    void expand_bytes() {
        collecting_ = false;
        if (bytes_.empty()) return;
        Json* array = stack_.back();
        array->get_ptr<Json::array_t*>()->reserve(bytes_.size() + 1);
        for (uint8_t b : bytes_) array->push_back(Json(static_cast<number_unsigned_t>(b)));
        bytes_ = {};
    }

    Json* slot_for_value(Json v) {
        if (collecting_) expand_bytes();
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        // Object: append as a new member even when the key exists already.
        auto& members = *parent->get_ptr<Json::object_t*>();
        auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(members);
        vec.emplace_back(std::move(pending_key_), std::move(v));
        return &vec.back().second;
    }

    std::vector<Json*> stack_;
    std::string pending_key_;
    const bool compact_;
    bool collecting_ = false;
    std::vector<uint8_t> bytes_;
    std::vector<PresetBytes>* preset_;
    std::size_t next_preset_ = 0;
    std::size_t arrays_opened_ = 0;
};

// ---- long byte arrays, decoded ahead of the parse ----------------------------------------
// nlohmann's reader spends most of its time per character on long number arrays. A plain scan
// decodes each long, valid array of integers 0-255 first and the reader then sees only "[]" in
// its place: the same document structure, a fraction of the text.

constexpr std::size_t kPresetMinElements = 32;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// With text[pos] == '[': the index after the closing ']' of a non-empty array of JSON integers
// 0-255 (its bytes in `out`), or npos when the array is anything else.
std::size_t scan_byte_array(std::string_view t, std::size_t pos, std::vector<uint8_t>& out) {
    out.clear();
    const std::size_t n = t.size();
    std::size_t i = pos + 1;
    for (;;) {
        while (i < n && is_json_space(t[i])) ++i;
        if (i >= n || !is_digit(t[i])) return std::string_view::npos;
        unsigned v = static_cast<unsigned>(t[i++] - '0');
        if (v == 0) {
            if (i < n && is_digit(t[i])) return std::string_view::npos;  // a leading zero
        } else {
            while (i < n && is_digit(t[i])) {
                v = v * 10 + static_cast<unsigned>(t[i++] - '0');
                if (v > 255) return std::string_view::npos;
            }
        }
        if (i < n && (t[i] == '.' || t[i] == 'e' || t[i] == 'E')) return std::string_view::npos;
        out.push_back(static_cast<uint8_t>(v));
        while (i < n && is_json_space(t[i])) ++i;
        if (i >= n) return std::string_view::npos;
        if (t[i] == ']') return i + 1;
        if (t[i] != ',') return std::string_view::npos;
        ++i;
    }
}

struct ReducedText {
    std::string text;  // the document with each decoded array written as "[]"
    std::vector<DuplicateKeepingBuilder::PresetBytes> arrays;
};

// Nothing when the document has no long byte array.
std::optional<ReducedText> decode_long_byte_arrays(std::string_view t) {
    std::optional<ReducedText> out;
    std::vector<uint8_t> bytes;
    std::size_t copied = 0;  // text up to here is in out->text
    std::size_t arrays = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '[') continue;
        std::size_t index = arrays++;
        std::size_t end = scan_byte_array(t, i, bytes);
        if (end == std::string_view::npos) continue;
        if (bytes.size() >= kPresetMinElements) {
            if (!out) out.emplace();
            out->text.append(t.substr(copied, i - copied));
            out->text += "[]";
            out->arrays.push_back({index, std::exchange(bytes, {})});
            copied = end;
        }
        i = end - 1;  // the array holds no string and no other array
    }
    if (out) out->text.append(t.substr(copied));
    return out;
}

// nlohmann's own DOM builder with the depth limit, for plain nlohmann::json documents.
class DepthLimitedDomBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    explicit DepthLimitedDomBuilder(nlohmann::json& root)
        : nlohmann::detail::json_sax_dom_parser<nlohmann::json>(root, false) {}

    std::string error;

    bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    bool enter() {
        if (depth_ >= kMaxJsonDepth) {
            error = kJsonTooDeep;
            return false;
        }
        ++depth_;
        return true;
    }

    std::size_t depth_ = 0;
};

bool has_nul(std::string_view text) { return !text.empty() && std::memchr(text.data(), '\0', text.size()) != nullptr; }

template <class Builder>
bool run_parse(std::string_view text, Builder& builder) {
    return nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
}

Expected<Json> parse_with(std::string_view text, ByteArrays bytes) {
    if (has_nul(text)) return err(std::string(kJsonNulByte));
    if (bytes == ByteArrays::Compact) {
        if (auto reduced = decode_long_byte_arrays(text)) {
            DuplicateKeepingBuilder builder(bytes, &reduced->arrays);
            if (run_parse(reduced->text, builder)) return std::move(builder.root);
            // An invalid document: the parse below reports where in the text as it came.
        }
    }
    DuplicateKeepingBuilder builder(bytes);
    if (!run_parse(text, builder)) return err(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return std::move(builder.root);
}

}  // namespace

Expected<Json> parse_json_keep_duplicates(std::string_view text) { return parse_with(text, ByteArrays::Keep); }

Expected<Json> parse_call_json(std::string_view text) { return parse_with(text, ByteArrays::Compact); }

Expected<Json> parse_json(std::string_view text) {
    auto parsed = parse_json_keep_duplicates(text);
    if (!parsed) return parsed;
    return normalize_json(*parsed);
}

Expected<nlohmann::json> parse_json_sorted(std::string_view text) {
    if (has_nul(text)) return err(std::string(kJsonNulByte));
    nlohmann::json root;
    DepthLimitedDomBuilder builder(root);
    if (!run_parse(text, builder)) return err(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return root;
}

bool has_duplicate_key(const Json& obj, std::string_view* first_duplicate) {
    if (!obj.is_object()) return false;
    const auto& members = *obj.get_ptr<const Json::object_t*>();
    for (auto i = members.begin(); i != members.end(); ++i) {
        for (auto j = members.begin(); j != i; ++j) {
            if (j->first == i->first) {
                if (first_duplicate) *first_duplicate = i->first;
                return true;
            }
        }
    }
    return false;
}

const Json* find_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const Json* found = nullptr;
    for (const auto& [k, v] : *obj.get_ptr<const Json::object_t*>()) {
        if (k == key) found = &v;
    }
    return found;
}

Json normalize_json(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        out.get_ptr<Json::array_t*>()->reserve(value.size());
        for (const auto& item : value) out.push_back(normalize_json(item));
        return out;
    }
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        Json out = Json::array();
        out.get_ptr<Json::array_t*>()->reserve(bytes.size());
        for (uint8_t b : bytes) out.push_back(Json(static_cast<Json::number_unsigned_t>(b)));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [k, v] : *value.get_ptr<const Json::object_t*>()) out[k] = normalize_json(v);
        return out;
    }
    return value;
}

namespace {

bool contains_binary(const Json& value) {
    switch (value.type()) {
        case Json::value_t::binary: return true;
        case Json::value_t::array:
            for (const auto& item : value)
                if (contains_binary(item)) return true;
            return false;
        case Json::value_t::object:
            for (const auto& [k, v] : *value.get_ptr<const Json::object_t*>())
                if (contains_binary(v)) return true;
            return false;
        default: return false;
    }
}

}  // namespace

namespace {

// ---- the writer ---------------------------------------------------------------------------
// Writes what nlohmann's serializer writes (compact, invalid UTF-8 replaced) but copies each run
// of plain characters of a string at once: nlohmann escapes one byte at a time through a UTF-8
// decoder, which made text payloads of megabytes cost more than handing them to a webview.
// A string that is not valid UTF-8 leaves the whole value to nlohmann, whose replacement rules
// then hold.

constexpr char kHex[] = "0123456789abcdef";

// The scan looks at a block of bytes at once: a bit mask of the bytes that need attention (below
// 0x20, above 0x7E, '"' or '\\'), whose lowest set bit is the first such byte.
#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

inline unsigned attention_mask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: bytes from 0x80 up count as negative, hence below 0x20 too.
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, del), _mm_or_si128(quote, backslash))));
}

inline std::size_t first_marked(unsigned mask) { return static_cast<std::size_t>(std::countr_zero(mask)); }
#else
constexpr std::size_t kBlock = 8;

// The high bit of each marked byte (in memory order on a little-endian machine). Bytes above a
// marked one may be marked too (borrows and carries run upwards), but the lowest mark is exact.
inline std::uint64_t attention_mask(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native != std::endian::little) return ~std::uint64_t{0};  // byte by byte
    constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & high;
    const std::uint64_t above_tilde = ((w + ones * 0x01) | w) & high;
    const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    const std::uint64_t quote = (q - ones) & ~q & high, backslash = (b - ones) & ~b & high;
    return below_space | above_tilde | quote | backslash;
}

inline std::size_t first_marked(std::uint64_t mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }
#endif

// The length of the well-formed UTF-8 sequence at s[i] (2 to 4) and its code point, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = at(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

// The text of a \\u escape of one UTF-16 unit.
inline void write_unit(char* to, std::uint32_t u) {
    const char text[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    std::memcpy(to, text, 6);
}

// The letter of a two-character escape, or 0 for a byte written as a \\u escape.
inline char short_escape_letter(unsigned char c) {
    switch (c) {
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\f': return 'f';
        case '\r': return 'r';
        case '"': return '"';
        case '\\': return '\\';
        default: return 0;
    }
}

// Appends the string's literal in one pass that reads each byte once: a block is copied whole and
// the write position moves past its plain bytes only, so plain runs cost no call of their own.
// The storage is sized for the string and a sixteenth more, which covers a text with an escape
// every line or so (newlines, quotes) without growing; the write position lives in locals, as a
// store through a char pointer could otherwise change anything the loop keeps in memory. False
// when the string is not valid UTF-8 (what was appended is then left to the caller to drop).
bool append_string_literal(std::string& out, std::string_view s, bool ensure_ascii) {
    const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
    const char* const p = s.data();
    const std::size_t n = s.size();
    // One turn of the loop writes at most this far past the write position: a block copy that
    // keeps up to a block less one byte, then a surrogate pair of \\u escapes.
    constexpr std::size_t kStep = kBlock + 12;
    const std::size_t start = out.size();
    out.resize(start + n + n / 16 + 2 + kStep);
    char* at = out.data() + start;
    char* end = out.data() + out.size();
    *at++ = '"';
    std::size_t i = 0;
    while (i < n) {
        if (static_cast<std::size_t>(end - at) < kStep + 1) {
            const std::size_t used = static_cast<std::size_t>(at - out.data());
            out.resize(out.size() * 2 + kStep);
            at = out.data() + used;
            end = out.data() + out.size();
        }
        if (n - i >= kBlock) {
            const auto mask = attention_mask(p + i);
            const std::size_t k = mask == 0 ? kBlock : first_marked(mask);
            std::memcpy(at, p + i, kBlock);
            at += k;
            i += k;
            if (k == kBlock) continue;
        }
        const auto c = static_cast<unsigned char>(p[i]);
        if (plain(c) || (c == 0x7F && !ensure_ascii)) {
            *at++ = static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (const char letter = short_escape_letter(c)) {
                at[0] = '\\';
                at[1] = letter;
                at += 2;
            } else {
                write_unit(at, c);
                at += 6;
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = utf8_sequence(s, i, cp);
        if (len == 0) return false;
        if (!ensure_ascii) {
            std::memcpy(at, p + i, len);
            at += len;
        } else if (cp <= 0xFFFF) {
            write_unit(at, cp);
            at += 6;
        } else {
            write_unit(at, 0xD7C0u + (cp >> 10));
            write_unit(at + 6, 0xDC00u + (cp & 0x3FFu));
            at += 12;
        }
        i += len;
    }
    *at++ = '"';
    out.resize(static_cast<std::size_t>(at - out.data()));
    return true;
}

class Writer {
public:
    Writer(std::string& out, bool ensure_ascii) : out_(out), ensure_ascii_(ensure_ascii) {}

    // False when a string is not valid UTF-8.
    bool write(const Json& v) {
        switch (v.type()) {
            case Json::value_t::string: return append_string_literal(out_, *v.get_ptr<const Json::string_t*>(), ensure_ascii_);
            case Json::value_t::array: {
                out_ += '[';
                bool first = true;
                for (const auto& item : *v.get_ptr<const Json::array_t*>()) {
                    if (!first) out_ += ',';
                    first = false;
                    if (!write(item)) return false;
                }
                out_ += ']';
                return true;
            }
            case Json::value_t::object: {
                out_ += '{';
                bool first = true;
                for (const auto& [key, item] : *v.get_ptr<const Json::object_t*>()) {
                    if (!first) out_ += ',';
                    first = false;
                    if (!append_string_literal(out_, key, ensure_ascii_)) return false;
                    out_ += ':';
                    if (!write(item)) return false;
                }
                out_ += '}';
                return true;
            }
            case Json::value_t::binary: {
                // A compact byte value is written as the array of numbers it stands for.
                out_ += '[';
                bool first = true;
                for (std::uint8_t b : v.get_binary()) {
                    if (!first) out_ += ',';
                    first = false;
                    char digits[3];
                    int k = 0;
                    if (b >= 100) digits[k++] = static_cast<char>('0' + b / 100);
                    if (b >= 10) digits[k++] = static_cast<char>('0' + b / 10 % 10);
                    digits[k++] = static_cast<char>('0' + b % 10);
                    out_.append(digits, static_cast<std::size_t>(k));
                }
                out_ += ']';
                return true;
            }
            default:
                // Numbers, booleans and null as nlohmann writes them.
                if (!scalars_) scalars_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ', Json::error_handler_t::replace);
                scalars_->dump(v, false, ensure_ascii_, 0);
                return true;
        }
    }

private:
    std::string& out_;
    const bool ensure_ascii_;
    std::optional<nlohmann::detail::serializer<Json>> scalars_;
};

}  // namespace

void dump_json_to(std::string& out, const Json& value, bool ensure_ascii) {
    const std::size_t start = out.size();
    if (Writer(out, ensure_ascii).write(value)) return;
    out.resize(start);
    const auto replace = Json::error_handler_t::replace;
    if (contains_binary(value)) out += normalize_json(value).dump(-1, ' ', ensure_ascii, replace);
    else out += value.dump(-1, ' ', ensure_ascii, replace);
}

std::string dump_json(const Json& value, bool ensure_ascii) {
    std::string out;
    dump_json_to(out, value, ensure_ascii);
    return out;
}

}  // namespace corvanta
