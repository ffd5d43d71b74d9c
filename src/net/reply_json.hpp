// Parsing of JSON reply bodies: exactly one value (RFC 8259) with only JSON white space around
// it; a byte-order mark, invalid UTF-8 or trailing characters are errors. Pure; any thread.
#pragma once

#include <string_view>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta::net {

enum class DuplicateKeys {
    Keep,      // a repeated key stays a second member, so record decoding can refuse it
    LastWins,  // the later value replaces the earlier one
};

// The error is the JSON reader's message (with line and column).
Expected<Json> parse_reply_json(std::string_view body, DuplicateKeys duplicates);

}  // namespace corvanta::net
