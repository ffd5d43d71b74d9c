// A URL parser for absolute URLs following the WHATWG URL rules that matter here: tab and
// newline removal, trimming of outer blanks and controls, lower-cased scheme, "\" as "/" in
// special schemes, default ports dropped, dot segments removed, the query and fragment kept
// apart. Hosts of special schemes go through IDNA (UTS #46) and the IPv4 rules, bracketed
// hosts through the IPv6 rules, both written back in canonical form. Path escapes are kept as
// written (never decoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.hpp"

namespace corvanta::url {

struct Url {
    std::string scheme;    // lower case, without ':'
    std::string username;
    std::string password;
    std::string host;      // empty for URLs without an authority
    std::optional<uint16_t> port;  // absent when none or the scheme's default
    std::string path;      // "/a/b", or the opaque path of non-special schemes ("mailto:x" gives "x")
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'
    bool special = false;  // http, https, ws, wss, ftp, file
    bool has_authority = false;  // "//" came before the host (which may then be empty)

    std::string serialize() const;
};

// Parses an absolute URL. Relative references fail with "relative URL without a base".
Expected<Url> parse(std::string_view input);

// application/x-www-form-urlencoded: pairs in order ('+' is a blank, escapes decoded, invalid
// UTF-8 replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// Percent-decodes bytes (no '+' rule).
std::string percent_decode(std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace corvanta::url
