// Texts of values for error messages: a quoted string with its special characters escaped, and
// the shortest round-trip text of a double.
#pragma once

#include <string>
#include <string_view>

namespace corvanta {

// `"a\"b"`: quote, backslash, line feed, carriage return and tab escaped with a backslash; other
// control characters and 0x7f as "\u{<hex>}"; everything else (UTF-8 included) as it is.
std::string debug_quote(std::string_view s);

// Plain decimals ("12.0", "0.001") from 1e-5 up to 1e16, scientific notation outside ("1e20",
// "1.5e-7"); "NaN", "inf", "-inf", "-0.0".
std::string float_text(double v);

}  // namespace corvanta
