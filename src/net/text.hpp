// Text helpers of the network layer: UTF-8 checks and repair, character counts, the charset of
// a reply body, secrets kept out of texts, and environment values read as UTF-8.
// Pure functions; callable from any thread; no locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace corvanta::net {

// UTF-8 checks and the lossy conversion (util/utf8.hpp).
using corvanta::is_valid_utf8;
using corvanta::utf8_lossy;

// Number of Unicode scalar values of a UTF-8 text (an ill-formed byte counts as one).
std::size_t count_chars(std::string_view utf8);

// The `charset` parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(std::string_view content_type);

// A reply body as UTF-8 text, decoded from the charset its Content-Type declares (UTF-8 when it
// declares none or one this system does not know); undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// Replaces every occurrence of `secret` in `text` by "[redacted]". Secrets shorter than
// kMinRedactedLength are left alone: they would mangle ordinary words and are no real keys.
inline constexpr std::size_t kMinRedactedLength = 8;
std::string redact(std::string text, std::string_view secret);

// The value of an environment variable when it is set and valid UTF-8 (an empty value counts
// as set); nullopt otherwise.
std::optional<std::string> env_utf8(const char* name);

// True when `value` may stand in an HTTP header value: no control character other than HTAB,
// no DEL. Keeps CR/LF from splitting a header.
bool is_valid_header_value(std::string_view value);

}  // namespace corvanta::net
