/*
 * Prepares text that crosses the network boundary. Reply bodies go through charset_of to find
 * their encoding, then through iconv or straight to utf8_lossy, so decode_body_text ends in
 * repaired UTF-8 on either path. redact scans a message once, using escaped_match_at and
 * json_escape_at to recognise a secret whose characters are partly JSON-escaped. The functions
 * share no state; env_utf8 alone reads something outside its arguments.
 */
#include "net/text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <cstdlib>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace corvanta::net {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

std::size_t count_chars(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t consumed;
        std::size_t n = utf8_sequence_at(utf8, i, consumed);
        // A result of 0 marks an ill-formed spot, and consumed then says how far to step, so the
        // loop moves on and counts that spot once.
        i += n == 0 ? consumed : n;
        ++count;
    }
    return count;
}

// Looks at the parameters after the first semicolon and returns the first one named charset,
// whatever its case: `text/plain; Charset="ISO-8859-1"` gives iso-8859-1.
std::string charset_of(std::string_view content_type) {
    std::size_t semi = content_type.find(';');
    while (semi != std::string_view::npos) {
        std::string_view rest = content_type.substr(semi + 1);
        std::size_t next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos) {
            std::string name;
            for (char c : param.substr(0, eq)) name += ascii_lower(c);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            if (name == "charset") {
                std::string_view value = param.substr(eq + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
                // The size check keeps a lone quote from counting as both the opening and the
                // closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
                std::string out;
                for (char c : value) out += ascii_lower(c);
                return out;
            }
        }
        // next is counted from the start of rest, which lies at semi + 1: in "a;b;c" semi goes
        // from 1 to 1 + 1 + 1 = 3.
        semi = next == std::string_view::npos ? next : semi + 1 + next;
    }
    return {};
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(body);
    std::string out;
    out.reserve(body.size() * 2 + 16);
    char* in = const_cast<char*>(body.data());
    std::size_t in_left = body.size();
    char buffer[4096];
    while (in_left > 0) {
        char* outp = buffer;
        std::size_t out_left = sizeof buffer;
        // iconv advances in, in_left and outp itself, even when it fails, so the output made
        // before an error is kept and the next pass resumes where this one stopped.
        std::size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (rc != static_cast<std::size_t>(-1)) continue;
        // E2BIG only means that the buffer is full; its content was appended above and the next
        // pass starts with it empty.
        if (errno == E2BIG) continue;
        // An invalid or cut sequence: one replacement character, then go on after the byte.
        out += kReplacement;
        // EINVAL means the input ends inside a sequence, so nothing is left to decode. For an
        // invalid sequence iconv stays in front of it, and without the manual step over one byte
        // the loop would not end.
        if (errno == EINVAL) break;
        ++in;
        --in_left;
    }
    iconv_close(cd);
    return utf8_lossy(out);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character a JSON escape at the start of `text` stands for and the escape's length, when it
// is an escape of one ASCII character ("\u002d", "\/", "\n", ...).
std::optional<std::pair<char, std::size_t>> json_escape_at(std::string_view text) {
    if (text.size() < 2 || text[0] != '\\') return std::nullopt;
    switch (text[1]) {
        case '"': return std::pair{'"', std::size_t{2}};
        case '\\': return std::pair{'\\', std::size_t{2}};
        case '/': return std::pair{'/', std::size_t{2}};
        case 'b': return std::pair{'\b', std::size_t{2}};
        case 'f': return std::pair{'\f', std::size_t{2}};
        case 'n': return std::pair{'\n', std::size_t{2}};
        case 'r': return std::pair{'\r', std::size_t{2}};
        case 't': return std::pair{'\t', std::size_t{2}};
        case 'u': break;
        default: return std::nullopt;
    }
    if (text.size() < 6) return std::nullopt;
    int code = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        int h = hex_value(text[i]);
        if (h < 0) return std::nullopt;
        code = code * 16 + h;
    }
    if (code >= 0x80) return std::nullopt;
    return std::pair{static_cast<char>(code), std::size_t{6}};
}

// Length of the occurrence of `secret` at the start of `text`, where any of its ASCII characters
// may be written as a JSON escape; 0 when there is none.
std::size_t escaped_match_at(std::string_view text, std::string_view secret) {
    std::size_t p = 0;
    for (char want : secret) {
        if (p < text.size() && text[p] == want) {
            ++p;
            continue;
        }
        auto escape = json_escape_at(text.substr(p));
        if (!escape || escape->first != want) return 0;
        p += escape->second;
    }
    return p;
}

}  // namespace

std::string redact(std::string text, std::string_view secret) {
    // This also turns away an empty secret, on which secret.front() below would be undefined.
    if (secret.size() < kMinRedactedLength) return text;
    // A service may echo the secret inside JSON with some characters escaped; those forms go too.
    constexpr std::string_view kRedacted = "[redacted]";
    std::string out;
    out.reserve(text.size());
    std::string_view rest = text;
    while (!rest.empty()) {
        // A match can begin only with the secret's first character or with the backslash of an
        // escape, so other positions skip the full comparison.
        if (rest.front() == secret.front() || rest.front() == '\\') {
            if (std::size_t n = escaped_match_at(rest, secret)) {
                out += kRedacted;
                rest.remove_prefix(n);
                continue;
            }
        }
        out += rest.front();
        rest.remove_prefix(1);
    }
    return out;
}

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied at once, because a later change to the environment may overwrite what getenv points
    // to.
    std::string value(v);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
        // control characters.
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace corvanta::net
