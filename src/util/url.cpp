#include "util/url.hpp"

#include <cctype>
#include <charconv>

namespace corvanta::url {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<uint16_t> default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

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

bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

std::string encode(std::string_view s, bool (*pred)(unsigned char)) {
    std::string out;
    for (unsigned char c : s) {
        if (pred(c)) percent_encode_byte(out, c);
        else out += static_cast<char>(c);
    }
    return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }

bool is_double_dot(std::string_view seg) {
    if (seg.size() < 2) return false;
    std::string s;
    for (char c : seg) s += lower(c);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Splits the path into segments and resolves "." and "..".
std::string normalize_path(std::string_view raw, bool special) {
    std::vector<std::string> segments;
    std::string current;
    bool trailing_dir = false;
    auto flush = [&](bool at_end) {
        if (is_double_dot(current)) {
            if (!segments.empty()) segments.pop_back();
            trailing_dir = true;
        } else if (is_single_dot(current)) {
            trailing_dir = true;
        } else {
            segments.push_back(encode(current, in_path_set));
            trailing_dir = false;
        }
        (void)at_end;
        current.clear();
    };
    // raw starts with '/' (or is empty); skip the leading separator.
    size_t i = 0;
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
    if (out.empty()) out = "/";
    return out;
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
           c == '%';
}

Expected<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return err("invalid IPv6 address");
        std::string out;
        for (size_t i = 1; i + 1 < input.size(); ++i) {
            char c = input[i];
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return err("invalid IPv6 address");
            out += lower(c);
        }
        return "[" + out + "]";
    }
    if (!special) {
        // Opaque host: keep as written, escaping what must be escaped.
        for (unsigned char c : input)
            if (forbidden_host_char(c) && c != '%') return err("invalid host");
        std::string out;
        for (unsigned char c : input) {
            if (c < 0x20 || c == 0x7f || c >= 0x80) percent_encode_byte(out, c);
            else out += static_cast<char>(c);
        }
        return out;
    }
    std::string decoded = percent_decode(input);
    if (decoded.empty()) return err("empty host");
    std::string out;
    for (unsigned char c : decoded) {
        if (c < 0x20 || c == 0x7f || forbidden_host_char(c)) return err("invalid host");
        out += lower(static_cast<char>(c));
    }
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int h = hexval(text[i + 1]), l = hexval(text[i + 2]);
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

std::string to_valid_utf8(std::string_view b) {
    static const std::string kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(b.size());
    size_t i = 0;
    while (i < b.size()) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Maximal subpart: replace the valid prefix of a broken sequence by one U+FFFD.
        size_t j = 1;
        bool ok = true;
        for (; j <= need; ++j) {
            if (i + j >= b.size()) { ok = false; break; }
            unsigned char d = static_cast<unsigned char>(b[i + j]);
            unsigned char l = (j == 1) ? lo : 0x80, h = (j == 1) ? hi : 0xBF;
            if (d < l || d > h) { ok = false; break; }
        }
        if (ok) {
            out.append(b.substr(i, need + 1));
            i += need + 1;
        } else {
            out += kReplacement;
            i += j;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            std::string name(piece.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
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
    std::string input;
    for (char c : raw_input.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    // Scheme.
    size_t i = 0;
    if (input.empty() || !is_alpha(input[0])) return err("relative URL without a base");
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return err("relative URL without a base");
    Url url;
    for (size_t k = 0; k < i; ++k) url.scheme += lower(input[k]);
    url.special = is_special_scheme(url.scheme);
    std::string_view rest = std::string_view(input).substr(i + 1);

    // Fragment and query split off first (they cannot contain each other's markers).
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        std::string out;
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
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto colon = userinfo.find(':');
            url.username = encode(userinfo.substr(0, colon), in_userinfo_set);
            if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), in_userinfo_set);
        }
        std::string_view host = authority;
        std::string_view port;
        size_t colon = std::string_view::npos;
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
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        if (host.empty() && url.special && url.scheme != "file") return err("empty host");
        if (host.empty() && (!url.username.empty() || !port.empty())) return err("empty host");
        auto parsed_host = parse_host(host, url.special);
        if (!parsed_host && !(host.empty())) return std::move(parsed_host).take_error();
        if (parsed_host) url.host = *parsed_host;
        if (url.scheme == "file" && url.host == "localhost") url.host.clear();
        if (!port.empty()) {
            unsigned value = 0;
            for (char c : port) {
                if (!is_digit(c)) return err("invalid port number");
                value = value * 10 + static_cast<unsigned>(c - '0');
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
        url.path = out;
    }
    return url;
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    bool authority = special || !host.empty();
    if (authority && !(path.size() >= 1 && path[0] != '/')) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace corvanta::url
