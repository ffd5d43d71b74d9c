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
// 4096 × 4096: an RGBA buffer of 64 MiB. These images are icons; a larger one would cost the host
// and the page far more than its encoded bytes say.
inline constexpr uint64_t kMaxPixels = 16777216;
inline constexpr std::size_t kMaxEncodedBytes = 64u << 20;

enum class Format { Png, Jpeg, Ico };

// The name of the decoder that reads the format ("png", "jpeg", "ico").
std::string_view loader_name(Format format);

struct Header {
    Format format = Format::Png;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Checks the sides of an image: each 1..kMaxSide, and at most kMaxPixels in all.
Expected<void> check_size(uint64_t width, uint64_t height, std::string_view command);

// Checks the length of encoded image bytes against kMaxEncodedBytes (one text for every form in
// which the bytes arrive).
Expected<void> check_encoded_length(std::size_t length, std::string_view command);

// Tells the format from the first bytes and reads the stated size. Fails for other formats, for a
// header that is cut short or broken, and for a size that check_size refuses. `command` names the
// caller in the error texts ("image|from_bytes").
Expected<Header> probe(std::span<const uint8_t> bytes, std::string_view command);

// Checks the size (check_size) and the length of a raw RGBA buffer: exactly width × height × 4
// bytes.
Expected<void> check_rgba(uint64_t width, uint64_t height, std::size_t length, std::string_view command);

// Reads a regular file of at most kMaxEncodedBytes (FIFOs, devices and folders are refused
// without blocking).
Expected<std::vector<uint8_t>> read_image_file(const std::string& path, std::string_view command);

}  // namespace corvanta::image_format
