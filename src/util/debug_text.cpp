/*
 * Turns strings and doubles into readable text, building each result in a local string or stack
 * buffer without shared state.
 */
#include "util/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace corvanta {

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, end);
    auto e = sci.find('e');
    int exponent = std::atoi(sci.c_str() + e + 1);
    // For 1e-5 the exponent is -5 and kk is -4, so it prints in fixed form; 1e16 gives kk 17 and
    // stays scientific.
    int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
    if (kk > -5 && kk <= 16) {
        auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string fixed(buf, fend);
        if (fixed.find('.') == std::string::npos) fixed += ".0";
        return fixed;
    }
    // Rebuilding from the integer drops the plus sign and zero padding: 1e+20 becomes 1e20.
    return sci.substr(0, e) + "e" + std::to_string(exponent);
}

}  // namespace corvanta
