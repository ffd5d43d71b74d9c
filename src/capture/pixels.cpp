/*
 * Turns raw pixel rows into the RGBA layout of Image and reshapes finished images.
 * append_packed_rows checks the channel masks first, then builds one 32-bit value per pixel and
 * lets a Channel for each colour cut out and scale its bits, with a shortcut for the usual layout.
 * The other functions take images that are already RGBA and rely on `rgba` holding 4 * width *
 * height bytes, which they do not check. Nothing is shared between calls.
 */
#include "capture/pixels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace corvanta::capture {

namespace {

// Scales a channel of any width to 8 bits.
struct Channel {
    unsigned shift = 0;
    unsigned bits = 0;
    uint32_t mask = 0;

    explicit Channel(uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = static_cast<unsigned>(std::countr_zero(m));
        bits = static_cast<unsigned>(std::popcount(m));
    }
    // Needs at least one mask bit: with a mask of 0, `max` would be 0 and the division undefined.
    // append_packed_rows refuses empty colour masks and skips alpha when its mask is 0.
    uint8_t extract(uint32_t pixel) const {
        uint32_t v = (pixel & mask) >> shift;
        // Wide channels keep their top 8 bits: a 10-bit 1023 shifted right by 2 gives 255.
        if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
        uint32_t max = (1u << bits) - 1;
        // Narrow channels are stretched with rounding, so full stays full: a 5-bit 16 gives (4080
        // + 15) / 31 = 132, and 31 gives 255.
        return static_cast<uint8_t>((v * 255 + max / 2) / max);
    }
};

bool contiguous(uint32_t mask) {
    if (mask == 0) return true;
    uint32_t shifted = mask >> std::countr_zero(mask);
    // A run of ones plus one shares no bit with the run: 0x7e0 becomes 0x3f, and 0x3f & 0x40 is 0.
    // With a gap, as in 0x5, 0x5 & 0x6 leaves 0x4. The full 32-bit mask wraps to 0 and passes.
    return (shifted & (shifted + 1)) == 0;
}

}  // namespace

Expected<void> append_packed_rows(std::span<const uint8_t> data, std::size_t stride, uint32_t width, uint32_t rows,
                                  const PackedFormat& format, std::vector<uint8_t>& out) {
    unsigned bpp = format.bits_per_pixel;
    if (bpp != 16 && bpp != 24 && bpp != 32) return err(fmt::format("unsupported pixel format: {} bits per pixel", bpp));
    for (uint32_t m : {format.red_mask, format.green_mask, format.blue_mask, format.alpha_mask}) {
        // The bpp < 32 test comes first because shifting a 32-bit value by 32 is undefined.
        if (!contiguous(m) || (bpp < 32 && (m >> bpp) != 0)) {
            return err(fmt::format("unsupported pixel format: channel mask {:#x}", m));
        }
    }
    if (format.red_mask == 0 || format.green_mask == 0 || format.blue_mask == 0) {
        return err("unsupported pixel format: not a true-colour visual");
    }
    std::size_t bytes_pp = bpp / 8;
    std::size_t row_bytes = static_cast<std::size_t>(width) * bytes_pp;
    // The last row may end without its padding: 2 rows of 3 pixels at 24 bits with a stride of 12
    // need 12 + 9 = 21 bytes. Zero rows are split off because rows - 1 would wrap.
    std::size_t needed = rows == 0 ? 0 : stride * (rows - 1) + row_bytes;
    if (stride < row_bytes || data.size() < needed) return err("pixel data shorter than the image");
    Channel r(format.red_mask), g(format.green_mask), b(format.blue_mask), a(format.alpha_mask);
    // All checks are done by now, so a refused call leaves `out` untouched. The write pointer is
    // taken after the resize, which may move the storage.
    std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(width) * rows * 4);
    uint8_t* dst = out.data() + base;
    bool common_bgrx = bpp == 32 && !format.msb_first && format.red_mask == 0xff0000 &&
                       format.green_mask == 0xff00 && format.blue_mask == 0xff;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* src = data.data() + stride * y;
        if (common_bgrx) {
            // The usual 24/32-bit layout: B, G, R, X in memory.
            for (uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
                dst[3] = format.alpha_mask ? src[3] : 255;
            }
            continue;
        }
        for (uint32_t x = 0; x < width; ++x, src += bytes_pp, dst += 4) {
            uint32_t pixel = 0;
            for (std::size_t i = 0; i < bytes_pp; ++i) {
                // The most significant byte is shifted in first, whatever the memory order: the
                // 16-bit bytes 1f f8, least significant first, become 0xf81f.
                std::size_t byte = format.msb_first ? i : bytes_pp - 1 - i;
                pixel = (pixel << 8) | src[byte];
            }
            dst[0] = r.extract(pixel);
            dst[1] = g.extract(pixel);
            dst[2] = b.extract(pixel);
            dst[3] = format.alpha_mask ? a.extract(pixel) : 255;
        }
    }
    return {};
}

Expected<Image> crop_to_screen(const Image& desktop, std::span<const Screen> screens, std::size_t index) {
    if (index >= screens.size()) return err("no such screen");
    if (desktop.width == 0 || desktop.height == 0) return err("the desktop image is empty");
    // 64-bit sums, since x + width can exceed the int32_t range. Screens may have negative
    // positions, so positions are later taken relative to `left` and `top`.
    int64_t left = std::numeric_limits<int64_t>::max(), top = left;
    int64_t right = std::numeric_limits<int64_t>::min(), bottom = right;
    for (const auto& s : screens) {
        left = std::min<int64_t>(left, s.x);
        top = std::min<int64_t>(top, s.y);
        right = std::max<int64_t>(right, int64_t{s.x} + s.width);
        bottom = std::max<int64_t>(bottom, int64_t{s.y} + s.height);
    }
    if (right <= left || bottom <= top) return err("the screen layout is empty");
    double sx = static_cast<double>(desktop.width) / static_cast<double>(right - left);
    double sy = static_cast<double>(desktop.height) / static_cast<double>(bottom - top);
    const Screen& s = screens[index];
    auto px = [](double v, uint32_t limit) {
        return static_cast<uint32_t>(std::clamp<double>(std::llround(v), 0.0, static_cast<double>(limit)));
    };
    // Both edges are scaled and rounded, rather than the width, so screens that touch in the
    // layout touch in the image too. With two 1920-wide screens and a 7680-wide image, sx is 2 and
    // the second screen spans 3840 to 7680.
    uint32_t x0 = px((s.x - left) * sx, desktop.width);
    uint32_t y0 = px((s.y - top) * sy, desktop.height);
    uint32_t x1 = px((int64_t{s.x} + s.width - left) * sx, desktop.width);
    uint32_t y1 = px((int64_t{s.y} + s.height - top) * sy, desktop.height);
    // Also catches a screen of zero size and one that rounds to nothing; the subtractions below
    // would otherwise give 0 or wrap.
    if (x1 <= x0 || y1 <= y0) return err("the screen lies outside the desktop image");
    Image out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint8_t* src = desktop.rgba.data() + (static_cast<std::size_t>(y0 + y) * desktop.width + x0) * 4;
        std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * out.width * 4, src,
                    static_cast<std::size_t>(out.width) * 4);
    }
    return out;
}

void flip_rows(Image& image) {
    std::size_t row = static_cast<std::size_t>(image.width) * 4;
    // An empty image gets bottom = 0 instead of a wrapped height - 1. With an odd height the
    // middle row stays where it is.
    for (uint32_t top = 0, bottom = image.height ? image.height - 1 : 0; top < bottom; ++top, --bottom) {
        std::swap_ranges(image.rgba.begin() + static_cast<std::ptrdiff_t>(top * row),
                         image.rgba.begin() + static_cast<std::ptrdiff_t>((top + 1) * row),
                         image.rgba.begin() + static_cast<std::ptrdiff_t>(bottom * row));
    }
}

Image untransform_output(const Image& buffer, int32_t transform) {
    if (transform <= 0 || transform > 7) return buffer;
    const bool turned = transform % 2 == 1;
    const bool mirrored = transform >= 4;
    const uint32_t quarter_turns = static_cast<uint32_t>(transform) % 4;
    const uint32_t bw = buffer.width, bh = buffer.height;
    Image out;
    out.width = turned ? bh : bw;
    out.height = turned ? bw : bh;
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            // The buffer holds the seen picture mirrored (when flipped) and then turned
            // counter-clockwise; going back turns clockwise, then mirrors.
            uint32_t sx = mirrored ? out.width - 1 - x : x;
            uint32_t sy = y;
            uint32_t bx = 0, by = 0;
            // Finds the buffer pixel for each output pixel, so every output pixel is written once.
            // With transform 1 a 4x2 buffer gives a 2x4 picture whose top left pixel is buffer (0,
            // 1), the bottom left one; with transform 5 `sx` starts at 1 and it is buffer (0, 0).
            switch (quarter_turns) {
                case 0: bx = sx, by = sy; break;
                case 1: bx = sy, by = bh - 1 - sx; break;
                case 2: bx = bw - 1 - sx, by = bh - 1 - sy; break;
                default: bx = bw - 1 - sy, by = sx; break;
            }
            std::memcpy(out.rgba.data() + (static_cast<std::size_t>(y) * out.width + x) * 4,
                        buffer.rgba.data() + (static_cast<std::size_t>(by) * bw + bx) * 4, 4);
        }
    }
    return out;
}

}  // namespace corvanta::capture
