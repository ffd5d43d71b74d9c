#include "util/utf8.hpp"

#include <cstdint>

namespace corvanta {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
    auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    consumed = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Just the second byte has a narrower range for some leads: E0 80 and F0 80 would be overlong,
    // ED A0 a surrogate, F4 90 past U+10FFFF.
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
        // Grows only after a byte is accepted: E2 82 41 ends with 2, so utf8_lossy writes one
        // replacement and then reads 41 as its own character.
        consumed = k + 1;
    }
    return need;
}

std::size_t utf8_decode_at(std::string_view s, std::size_t i, char32_t& cp, bool& incomplete) {
    std::size_t consumed = 0;
    std::size_t n = utf8_sequence_at(s, i, consumed);
    incomplete = false;
    if (n == 0) {
        auto lead = static_cast<uint8_t>(s[i]);
        // E2 82 at the end of input is incomplete; E2 41 is not, since consumed stops at 1.
        incomplete = lead >= 0xC2 && lead <= 0xF4 && i + consumed == s.size();
        return 0;
    }
    auto c = static_cast<uint8_t>(s[i]);
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    return n;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t consumed;
        std::size_t n = utf8_sequence_at(bytes, i, consumed);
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
        std::size_t n = utf8_sequence_at(bytes, i, consumed);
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

bool lower_case_contains(std::string_view text, std::string_view ascii_lower) {
    constexpr std::string_view kKelvin = "\xE2\x84\xAA";
    constexpr std::string_view kCapitalIWithDot = "\xC4\xB0";
    std::string lowered;
    lowered.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            lowered += static_cast<char>(c - 'A' + 'a');
        } else if (text.substr(i, kKelvin.size()) == kKelvin) {
            lowered += 'k';
            i += kKelvin.size() - 1;
        } else if (text.substr(i, kCapitalIWithDot.size()) == kCapitalIWithDot) {
            lowered += "i\xCC\x87";
            i += kCapitalIWithDot.size() - 1;
        } else {
            lowered += c;
        }
    }
    return lowered.find(ascii_lower) != std::string::npos;
}

}  // namespace corvanta
