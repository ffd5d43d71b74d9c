// The checks every image passes before any pixel memory is allocated: the format told by the
// first bytes (PNG, JPEG or ICO; nothing else), the size that the header states, the bounds on
// encoded bytes and sides, and a bounded read of an image file. No GTK here: the decoder of the
// image service runs only after these checks have passed. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace corvanta::image_format {

inline constexpr uint32_t kMaxSide = 16384;
inline constexpr std::size_t kMaxEncodedBytes = 64u << 20;

enum class Format { Png, Jpeg, Ico };

// The name of the decoder that reads the format ("png", "jpeg", "ico").
std::string_view loader_name(Format format);

struct Header {
    Format format = Format::Png;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Tells the format from the first bytes and reads the stated size. Fails for other formats, for a
// header that is cut short or broken, and for a side of 0 or above kMaxSide. `command` names the
// caller in the error texts ("image|from_bytes").
Expected<Header> probe(std::span<const uint8_t> bytes, std::string_view command);

// Checks the sides and the length of a raw RGBA buffer: each side 1..kMaxSide, exactly
// width × height × 4 bytes.
Expected<void> check_rgba(uint64_t width, uint64_t height, std::size_t length, std::string_view command);

// Reads a regular file of at most kMaxEncodedBytes (FIFOs, devices and folders are refused
// without blocking).
Expected<std::vector<uint8_t>> read_image_file(const std::string& path, std::string_view command);

}  // namespace corvanta::image_format
