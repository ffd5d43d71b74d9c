// PNG encoding and decoding of 8-bit RGBA images (libpng). Callable from any thread; no locks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "capture/capture.hpp"
#include "util/expected.hpp"

namespace corvanta::capture {

// The image as a PNG file in memory: 8-bit RGBA with libpng's default compression and filtering.
Expected<std::vector<uint8_t>> encode_png(const Image& image);

// Any PNG file, converted to 8-bit RGBA.
Expected<Image> decode_png(std::span<const uint8_t> file);

}  // namespace corvanta::capture
