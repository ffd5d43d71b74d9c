#include "net/text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace corvanta::net {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `consumed` set to the length of
// its maximal valid prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
    auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    consumed = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        uint8_t d = b(i + k);
        uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return 0;
        consumed = k + 1;
    }
    return need;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t consumed;
        std::size_t n = sequence_at(bytes, i, consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t consumed;
        std::size_t n = sequence_at(bytes, i, consumed);
        if (n == 0) {
            out += kReplacement;
            i += consumed;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t count_chars(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t consumed;
        std::size_t n = sequence_at(utf8, i, consumed);
        i += n == 0 ? consumed : n;
        ++count;
    }
    return count;
}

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
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
                std::string out;
                for (char c : value) out += ascii_lower(c);
                return out;
            }
        }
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
        std::size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // An invalid or cut sequence: one replacement character, then go on after the byte.
        out += kReplacement;
        if (errno == EINVAL) break;
        ++in;
        --in_left;
    }
    iconv_close(cd);
    return utf8_lossy(out);
}

std::string redact(std::string text, std::string_view secret) {
    if (secret.size() < kMinRedactedLength) return text;
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
        text.replace(pos, secret.size(), "[redacted]");
        pos += 10;
    }
    return text;
}

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string value(v);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace corvanta::net
