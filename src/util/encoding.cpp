/*
 * Converts bytes to text and back by packing a group into a 32-bit integer, first byte highest,
 * and cutting that into symbols or bytes. Base64 maps three bytes to four symbols of six bits,
 * while Z85 maps four bytes to five base-85 digits. The encoders index their alphabets by digit
 * value, so the order of the characters is part of the format.
 */
#include "util/encoding.hpp"

namespace corvanta {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        // One byte fills the first symbol and two bits of the second, whose other four bits stay
        // zero: 0x4d gives 19 and 16, so TQ==.
        uint32_t v = uint32_t(data[i]) << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) { return base64_value(static_cast<unsigned char>(c)); };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int pad = 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // Padding only in the last group, at its end.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                ++pad;
                // Padding shifts in zero bits so that the real bytes sit where a full group has
                // them; pad then tells how many output bytes to drop.
                v <<= 6;
                continue;
            }
            // A symbol after padding, as in TQ=A, is invalid.
            if (pad > 0) return std::nullopt;
            int d = value(c);
            if (d < 0) return std::nullopt;
            v = (v << 6) | uint32_t(d);
        }
        out.push_back(uint8_t(v >> 16));
        if (pad < 2) out.push_back(uint8_t(v >> 8));
        if (pad < 1) out.push_back(uint8_t(v));
    }
    return out;
}

std::string z85_encode(std::span<const uint8_t> data) {
    std::string out;
    out.reserve(data.size() / 4 * 5);
    for (size_t i = 0; i + 4 <= data.size(); i += 4) {
        uint32_t v = (uint32_t(data[i]) << 24) | (uint32_t(data[i + 1]) << 16) | (uint32_t(data[i + 2]) << 8) |
                     data[i + 3];
        char block[5];
        // Division yields the lowest digit first, so the block fills from its end. Five digits
        // suffice because 85^5 exceeds 2^32; the value 86 becomes 00011.
        for (int k = 4; k >= 0; --k) {
            block[k] = kZ85[v % 85];
            v /= 85;
        }
        out.append(block, 5);
    }
    return out;
}

}  // namespace corvanta
