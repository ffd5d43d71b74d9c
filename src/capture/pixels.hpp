// Conversions of the pixel layouts the display servers hand out to 8-bit RGBA, and the crop of
// a whole-desktop image to one screen. Pure functions; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/capture.hpp"
#include "util/expected.hpp"

namespace corvanta::capture {

// A packed true-colour layout: bits per pixel (16, 24 or 32), byte order and channel masks.
struct PackedFormat {
    unsigned bits_per_pixel = 32;
    bool msb_first = false;  // pixel values stored most significant byte first
    uint32_t red_mask = 0xff0000;
    uint32_t green_mask = 0x00ff00;
    uint32_t blue_mask = 0x0000ff;
    uint32_t alpha_mask = 0;  // 0: opaque
};

// Converts `rows` rows of `width` pixels, `stride` bytes apart, appending RGBA to `out`.
Expected<void> append_packed_rows(std::span<const uint8_t> data, std::size_t stride, uint32_t width, uint32_t rows,
                                  const PackedFormat& format, std::vector<uint8_t>& out);

// The part of `desktop` that shows `screens[index]`: the layout's bounding box is mapped onto
// the image (which may be larger than the logical layout on scaled screens) and the screen's
// rectangle is cut out at the image's resolution.
Expected<Image> crop_to_screen(const Image& desktop, std::span<const Screen> screens, std::size_t index);

// Turns the image upside down (for buffers whose first row is the bottom one).
void flip_rows(Image& image);

// The picture as the user sees it from an output's buffer: undoes the output's transform
// (a wl_output transform value: 0-3 turn by 90 degree steps counter-clockwise, 4-7 mirror
// left to right first). A value outside 0-7 leaves the image as it is.
Image untransform_output(const Image& buffer, int32_t transform);

}  // namespace corvanta::capture
