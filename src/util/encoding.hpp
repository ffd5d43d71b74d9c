// Byte encodings: standard padded Base64 and Z85.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

std::string base64_encode(std::span<const uint8_t> data);
// Standard alphabet with padding; nullopt for invalid input.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

// The value of one symbol of the standard base64 alphabet, or -1.
int base64_value(unsigned char c);

// Z85 of a byte string whose length is a multiple of 4.
std::string z85_encode(std::span<const uint8_t> data);

}  // namespace corvanta
