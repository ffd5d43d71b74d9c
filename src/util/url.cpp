/*
 * Parses absolute URLs into normalized, escaped parts and writes them back as text, closely
 * following the WHATWG URL Standard. parse cleans the input, cuts off the scheme, fragment, query
 * and authority in that order, then passes the host to parse_host and a hierarchical path to
 * normalize_path. parse_host chooses between an IPv6 literal, an opaque host and a domain, which
 * is decoded, converted to ASCII and tested for being an IPv4 address. Url::serialize joins the
 * stored parts without escaping, so they must be escaped when stored. parse_form stands apart and
 * splits a query into decoded pairs.
 */
#include "util/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace corvanta::url {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
// Plain ASCII ranges instead of the <cctype> functions, whose answers depend on the locale and
// which must not be given negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string fmt_ipv4(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

// The scheme must be in lower case already. parse compares with this to drop a redundant port;
// "file" and unknown schemes have none.
std::optional<uint16_t> default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes get their own rules throughout: a backslash counts as a slash, the host is a
// domain and not opaque, an empty path becomes "/", and a quote is escaped in the query. Except
// for "file", they also need a host.
bool is_special_scheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

void percent_encode_byte(std::string& out, unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

// The sets below name the bytes to escape in each part. '%' is in none of them, so an escape
// already in the input stays as it is: "%20" does not turn into "%2520".
bool in_path_set(unsigned char c) {
    return c < 0x20 || c == 0x7f || c >= 0x80 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
           c == '?' || c == '`' || c == '{' || c == '}';
}

bool in_query_set(unsigned char c, bool special) {
    return c < 0x20 || c == 0x7f || c >= 0x80 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
           (special && c == '\'');
}

bool in_fragment_set(unsigned char c) {
    return c < 0x20 || c == 0x7f || c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

// Adds the characters that separate the parts of an authority, so a stored name or password cannot
// be read back as something else. The range '[' to '^' also covers '\\' and ']'.
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" gives "%C3%A9". The
// unsigned loop variable matters, since the sets compare with 0x80.
std::string encode(std::string_view s, bool (*pred)(unsigned char)) {
    std::string out;
    for (unsigned char c : s) {
        if (pred(c)) percent_encode_byte(out, c);
        else out += static_cast<char>(c);
    }
    return out;
}

// The escaped spellings count as dots too; otherwise "%2e" would stay in the path as an ordinary
// name.
bool is_single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }

bool is_double_dot(std::string_view seg) {
    if (seg.size() < 2) return false;
    std::string s;
    for (char c : seg) s += ascii_lower(c);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Splits the path into segments and resolves "." and "..".
std::string normalize_path(std::string_view raw, bool special) {
    std::vector<std::string> segments;
    std::string current;
    bool trailing_dir = false;
    auto flush = [&](bool at_end) {
        // ".." drops the segment before it, or nothing at the root. As a last segment it leaves a
        // folder, so "/a/b/.." becomes "/a/", which is what trailing_dir records.
        if (is_double_dot(current)) {
            if (!segments.empty()) segments.pop_back();
            trailing_dir = true;
        } else if (is_single_dot(current)) {
            trailing_dir = true;
        } else {
            // Dots are tested on the raw text and escaping comes after. Empty segments are kept,
            // so "/a//b" stays as it is and "/a/" ends with an empty one. An ordinary segment
            // clears the flag set by earlier dots.
            segments.push_back(encode(current, in_path_set));
            trailing_dir = false;
        }
        (void)at_end;
        current.clear();
    };
    // raw starts with '/' (or is empty); skip the leading separator.
    size_t i = 0;
    // An empty path is "/" for special schemes and stays empty for others. Text without a leading
    // separator is taken whole: "file:x" gets the path "/x".
    if (!raw.empty() && (raw[0] == '/' || (special && raw[0] == '\\'))) i = 1;
    else if (raw.empty()) return special ? "/" : "";
    for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '/' || (special && c == '\\')) flush(false);
        else current += c;
    }
    flush(true);
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    if (trailing_dir) out += "/";
    // When dots removed the whole path, the root is what remains.
    if (out.empty()) out = "/";
    return out;
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Stricter than for opaque hosts: a '%' left after decoding means a broken or doubled escape, so
// it makes a domain invalid.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f; }

// Always gives at least one part, so callers may use back(). Empty parts are kept: "a." gives "a"
// and "". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of a dotted IPv4 address: decimal, "0x" hexadecimal or "0" octal. Large values are
// clamped above 2^32, which every range check rejects.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    // The prefix sets the radix: "0x10" is 16, "010" is 8 and "08" fails on its digit. A bare "0x"
    // has no digits left and counts as 0, while "0" alone is decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char c : s) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (digit >= radix) return std::nullopt;
        value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 40);
    }
    return value;
}

// Whether the last label (ignoring one trailing dot) is a number, which makes the host an IPv4
// address or nothing.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // All-digit labels count even when they are no valid number: "09" is bad octal, but the host
    // must then fail as an IPv4 address and not pass as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

Expected<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return err("invalid IPv4 address");
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return err("invalid IPv4 address");
        numbers.push_back(*n);
    }
    // All parts but the last stand for a single byte each, so they must fit in 0 to 255.
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return err("invalid IPv4 address");
    // The last part fills all the bytes that are left. With three parts it has two bytes and must
    // be below 65536; with one part it is the whole 32-bit address.
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return err("invalid IPv4 address");
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt_ipv4(static_cast<uint32_t>(address));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Eight 16-bit pieces with at most one "::" and an optional dotted IPv4 tail.
Expected<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
    const Error failure = err("invalid IPv6 address");
    std::array<uint16_t, 8> address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Reading past the end gives -1, which no byte can equal, so the parser can look ahead without
    // checking lengths. A NUL byte gives 0 and is not taken for the end.
    auto at = [&](size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return failure;
        p += 2;
        // compress holds the index after the zero piece that "::" stands for, where the pieces to
        // be moved to the end begin. For "::1" that is 1.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return failure;
        if (at(p) == ':') {
            // A second "::" would leave it open how many zeros each one stands for.
            if (compress) return failure;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return failure;
            // The digits were read as hexadecimal, so go back and read them again as decimal.
            p -= length;
            // The dotted tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return failure;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return failure;
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return failure;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!v4) v4 = digit;
                    else if (*v4 == 0) return failure;
                    else v4 = *v4 * 10 + digit;
                    if (*v4 > 255) return failure;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return failure;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single ':' must be followed by something, so "1:" fails. In "1::" the second colon
            // is left for the next round, which handles it as the compression.
            if (at(p) == -1) return failure;
        } else if (at(p) != -1) {
            return failure;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, last one first, and leaves zeros in the
        // gap. "1::2" has 1 at index 0 and 2 at index 2 with compress 2, so one swap puts the 2 at
        // index 7.
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return failure;
    }
    return address;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
    std::optional<size_t> compress;
    // Starting at 1 means a lone zero piece is written as "0", and the strict comparison below
    // keeps the first of two equally long runs.
    size_t best = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // The piece before the run has already written its ':', so one more is enough, except
            // at the very start: 1,0,0,0,0,0,0,2 gives "1:" + ":" + "2".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        uint16_t v = address[i];
        // The loop runs at least once so that a zero piece gives "0"; other pieces get no leading
        // zeros.
        do {
            piece.insert(piece.begin(), hex[v & 15]);
            v = static_cast<uint16_t>(v >> 4);
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// Takes the text up to the first NUL, so the caller must refuse embedded NULs before this. result
// is set only on success.
int idn2_ascii(const std::string& text, std::string& result) {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL);
    // The library allocates the output, and the owner frees it with idn2_free on every way out,
    // also if the copy throws.
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    if (rc == IDN2_OK && out) result = out;
    // Success without any output is turned into an error, so IDN2_OK from here means that result
    // was filled.
    return out ? rc : (rc == IDN2_OK ? IDN2_ENCODING_ERROR : rc);
}

// UTS #46 ToASCII, non-transitional, without the hyphen, STD3 and DNS length rules. A plain
// ASCII domain with no "xn--" label only lower-cases, so it skips the library.
Expected<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    auto labels = split_dots(domain);
    std::string result;
    // Labels with "xn--" take the long way even though they are ASCII, because the library has to
    // check that their encoding is valid.
    if (ascii && std::none_of(labels.begin(), labels.end(), starts_with_xn)) {
        for (char c : domain) result += ascii_lower(c);
    } else {
        if (domain.find('\0') != std::string::npos) return err("invalid host");
        int rc = idn2_ascii(domain, result);
        if (rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND || rc == IDN2_TOO_BIG_DOMAIN) {
            // The library applies hyphen and length rules to the whole name; plain ASCII labels
            // are exempt from them here, so each label is taken on its own.
            result.clear();
            for (size_t i = 0; i < labels.size(); ++i) {
                std::string label(labels[i]);
                const bool plain = std::all_of(label.begin(), label.end(),
                                               [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
                                   !starts_with_xn(label);
                if (i > 0) result += '.';
                if (plain) {
                    for (char c : label) result += ascii_lower(c);
                    continue;
                }
                std::string converted;
                // Labels that need the library get no second exemption: any error here makes the
                // whole host invalid. For "ab--c.bücher" the first label is just lower-cased, and
                // the second goes through the library.
                if (idn2_ascii(label, converted) != IDN2_OK) return err("invalid host");
                result += converted;
            }
        } else if (rc != IDN2_OK) {
            return err("invalid host");
        }
    }
    if (result.empty()) return err("invalid host");
    return result;
}

Expected<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // The closing bracket must be the last character. The size test keeps a lone "[" from
        // giving a negative length below.
        if (input.size() < 2 || input.back() != ']') return err("invalid IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::move(address).take_error();
        // The address is written anew from its pieces, so different spellings become one:
        // "[0:0:0:0:0:0:0:1]" and "[::1]" both give "[::1]".
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (!special) {
        // Opaque host: kept as written, controls and non-ASCII bytes escaped.
        for (unsigned char c : input)
            if (forbidden_host_char(c)) return err("invalid host");
        std::string out;
        for (unsigned char c : input) {
            if (c < 0x20 || c > 0x7e) percent_encode_byte(out, c);
            else out += static_cast<char>(c);
        }
        return out;
    }
    if (input.empty()) return err("empty host");
    // Decoding comes first, so "ex%61mple.com" is the same host as "example.com". An escaped
    // separator such as "%2F" becomes a real '/' and is then caught by the check below, which
    // therefore has to run on the converted name.
    auto ascii = domain_to_ascii(to_valid_utf8(percent_decode(input)));
    if (!ascii) return ascii;
    for (unsigned char c : *ascii)
        if (forbidden_domain_char(c)) return err("invalid host");
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the '%'. Incomplete or non-hexadecimal escapes are copied as
        // they are, and decoding is done once only: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string to_valid_utf8(std::string_view b) { return utf8_lossy(b); }

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // The test is <= because start becomes size + 1 after the last piece. Empty pieces are
    // skipped, so "a=1&&b" gives a with "1" and b with an empty value.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            // Only the first '=' splits, so "a=b=c" has the value "b=c".
            size_t eq = piece.find('=');
            std::string name(piece.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
            // Plus signs must become blanks before decoding; the other way round, an escaped plus
            // ("%2B") would be lost as well.
            for (auto& ch : name) if (ch == '+') ch = ' ';
            for (auto& ch : value) if (ch == '+') ch = ' ';
            pairs.emplace_back(to_valid_utf8(percent_decode(name)), to_valid_utf8(percent_decode(value)));
        }
        start = end + 1;
    }
    return pairs;
}

Expected<Url> parse(std::string_view raw_input) {
    // Trim outer C0 controls and blanks, then drop every tab and newline.
    size_t b = 0, e = raw_input.size();
    while (b < e && is_c0_or_space(static_cast<unsigned char>(raw_input[b]))) ++b;
    while (e > b && is_c0_or_space(static_cast<unsigned char>(raw_input[e - 1]))) --e;
    // The later steps work on views into this cleaned copy, so it must live and stay unchanged
    // until parse returns. A line break inside the text just vanishes: "ht\ntp:" reads as "http:".
    std::string input;
    for (char c : raw_input.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    // Scheme.
    size_t i = 0;
    // There is no base to resolve against, so a text without a leading "scheme:" is an error.
    if (input.empty() || !is_alpha(input[0])) return err("relative URL without a base");
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return err("relative URL without a base");
    Url url;
    // Stored in lower case because the scheme checks compare exact text: "HTTP:" must count as
    // special.
    for (size_t k = 0; k < i; ++k) url.scheme += ascii_lower(input[k]);
    url.special = is_special_scheme(url.scheme);
    std::string_view rest = std::string_view(input).substr(i + 1);

    // Fragment and query split off first (they cannot contain each other's markers).
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment goes first, so a '?' behind the '#' stays in it: "?a#b?c" has the query "a"
        // and the fragment "b?c". An empty fragment is still set, and serialize writes its '#'
        // back.
        url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        std::string out;
        // Escaped in place because in_query_set needs the extra flag and does not fit the
        // predicate that encode takes.
        for (unsigned char c : rest.substr(q + 1)) {
            if (in_query_set(c, url.special)) percent_encode_byte(out, c);
            else out += static_cast<char>(c);
        }
        url.query = out;
        rest = rest.substr(0, q);
    }

    auto is_slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };
    bool has_authority = false;
    if (url.special && url.scheme != "file") {
        // Special schemes ignore any number of slashes before the authority.
        size_t k = 0;
        while (k < rest.size() && is_slash(rest[k])) ++k;
        rest = rest.substr(k);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest = rest.substr(2);
        has_authority = true;
    }

    if (has_authority) {
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        // Query and fragment are gone by now, so a slash is the only thing that can end the
        // authority. rest keeps that slash as the start of the path.
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        std::string_view host = authority;
        std::string_view port;
        bool has_port = false;
        if (url.scheme == "file") {
            // file: URLs have no credentials or port; "C:" or "C|" is a drive letter of the path.
            if (host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|')) {
                url.path = normalize_path("/" + std::string(1, host[0]) + ":" + std::string(rest), true);
                url.has_authority = true;
                return url;
            }
        } else {
            // The last '@' separates the credentials: in "a@b@c" the host is "c" and the user name
            // is stored as "a%40b".
            if (auto at = authority.rfind('@'); at != std::string_view::npos) {
                std::string_view userinfo = authority.substr(0, at);
                host = authority.substr(at + 1);
                if (host.empty()) return err("empty host");
                // The first colon ends the user name and later ones belong to the password:
                // "u:p:q" gives "u" and "p%3Aq".
                auto colon = userinfo.find(':');
                url.username = encode(userinfo.substr(0, colon), in_userinfo_set);
                if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), in_userinfo_set);
            }
            size_t colon = std::string_view::npos;
            // The colons inside the brackets belong to the IPv6 address, so the port is looked for
            // only after the ']'.
            if (!host.empty() && host.front() == '[') {
                auto close = host.find(']');
                if (close == std::string_view::npos) return err("invalid IPv6 address");
                if (close + 1 < host.size()) {
                    if (host[close + 1] != ':') return err("invalid host");
                    colon = close + 1;
                }
            } else {
                colon = host.find(':');
            }
            if (colon != std::string_view::npos) {
                has_port = true;
                port = host.substr(colon + 1);
                host = host.substr(0, colon);
            }
        }
        if (host.empty() && url.special && url.scheme != "file") return err("empty host");
        if (host.empty() && has_port) return err("empty host");
        url.has_authority = true;
        if (!host.empty()) {
            CV_TRY(parsed_host, parse_host(host, url.special));
            url.host = std::move(parsed_host);
        }
        // On file URLs "localhost" means the same as no host, so both are stored alike. The
        // comparison comes after parse_host, which has lower-cased the name.
        if (url.scheme == "file" && url.host == "localhost") url.host.clear();
        if (!port.empty()) {
            unsigned value = 0;
            for (char c : port) {
                if (!is_digit(c)) return err("invalid port number");
                value = value * 10 + static_cast<unsigned>(c - '0');
                // Checked after each digit, so that a long row of digits cannot overflow value.
                if (value > 65535) return err("invalid port number");
            }
            if (default_port(url.scheme) != static_cast<uint16_t>(value)) url.port = static_cast<uint16_t>(value);
        }
        url.path = normalize_path(rest, url.special);
    } else if (url.special) {
        // file: without "//".
        url.path = normalize_path(rest, true);
    } else if (!rest.empty() && rest[0] == '/') {
        url.path = normalize_path(rest, false);
    } else {
        // Opaque path ("mailto:someone").
        std::string out;
        for (unsigned char c : rest) {
            if (c < 0x20 || c == 0x7f || c >= 0x80) percent_encode_byte(out, c);
            else out += static_cast<char>(c);
        }
        // An opaque path is not split, and dots and blanks in it stay as they are; just control
        // and non-ASCII bytes are escaped.
        url.path = out;
    }
    return url;
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (special || has_authority) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            // An empty password is written without its colon, so "u:@h" comes back as "u@h".
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without "/." the path's leading "//" would read back as an authority.
        out += "/.";
    }
    out += path;
    // query and fragment are tested for being set, not for being empty, so a bare '?' or '#' from
    // the input survives.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace corvanta::url
