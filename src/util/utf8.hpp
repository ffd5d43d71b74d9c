// UTF-8 decoding: well-formed sequences only (no overlong forms, surrogates or values past
// U+10FFFF), and the "maximal subpart" rule where broken input is replaced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta {

// The length of the well-formed sequence at `s[i]` (1 to 4), or 0 when it is broken; then
// `consumed` is the length of its longest valid prefix (at least 1), which one U+FFFD replaces.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& consumed);

// Decodes the well-formed sequence at `s[i]` into `cp`; returns its length, or 0 when broken
// (`incomplete` then tells whether the input ends inside a sequence that was valid so far).
std::size_t utf8_decode_at(std::string_view s, std::size_t i, char32_t& cp, bool& incomplete);

bool is_valid_utf8(std::string_view bytes);

// `bytes` with each broken sequence's longest valid prefix (or lone byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `text` in full Unicode lower case contains `ascii_lower`, a needle of ASCII lower-case
// letters and other ASCII bytes. Only three kinds of character lower-case to something an ASCII
// needle can match: A to Z, the Kelvin sign U+212A (to "k") and U+0130 (to "i" and a combining
// dot); every other non-ASCII byte can match nothing. The result does not depend on the locale.
bool lower_case_contains(std::string_view text, std::string_view ascii_lower);

}  // namespace corvanta
