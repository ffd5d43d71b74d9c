/*
 * Converts between RGBA images and PNG files held in memory, using libpng's simplified interface.
 * Both directions set up a PngImage, whose destructor releases libpng's state, and turn a failed
 * libpng call into an error with libpng's message. Sizes are checked before libpng gets a pixel
 * pointer, because it is not told how long that buffer is.
 */
#include "capture/png.hpp"

#include <png.h>

#include <cstring>
#include <limits>
#include <string>

namespace corvanta::capture {

namespace {

// Frees what libpng's simplified interface holds, on every path.
struct PngImage {
    png_image image{};
    PngImage() {
        std::memset(&image, 0, sizeof image);
        // libpng refuses a structure whose version field is not set.
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;

    std::string message() const {
        return image.message[0] ? std::string(image.message) : std::string("unknown PNG error");
    }
};

}  // namespace

Expected<std::vector<uint8_t>> encode_png(const Image& image) {
    if (image.width == 0 || image.height == 0) return err("image has no pixels");
    if (image.width > std::numeric_limits<png_uint_32>::max() / 4 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return err("pixel buffer does not match the image size");
    }
    PngImage png;
    png.image.width = image.width;
    png.image.height = image.height;
    png.image.format = PNG_FORMAT_RGBA;
    // One pass into a buffer of the worst-case size (measuring first would encode twice).
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png.image);
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&png.image, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
        return err(png.message());
    }
    out.resize(size);
    return out;
}

Expected<Image> decode_png(std::span<const uint8_t> file) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.image, file.data(), file.size())) return err(png.message());
    // Has to be set between the two read calls: the first fills in the file's own format, and this
    // replaces it with the one wanted. PNG_IMAGE_SIZE below also depends on it.
    png.image.format = PNG_FORMAT_RGBA;
    // A screenshot is never near this; a larger header is refused rather than allocated.
    constexpr uint64_t kMaxPixels = 1ull << 28;
    // The product is formed in 64 bits so that it cannot wrap. The limit, 2^28 pixels, is 16384 x
    // 16384 and comes to 1 GiB of RGBA.
    if (static_cast<uint64_t>(png.image.width) * png.image.height > kMaxPixels) return err("image too large");
    Image out;
    out.width = png.image.width;
    out.height = png.image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(png.image));
    if (!png_image_finish_read(&png.image, nullptr, out.rgba.data(), 0, nullptr)) return err(png.message());
    return out;
}

}  // namespace corvanta::capture
