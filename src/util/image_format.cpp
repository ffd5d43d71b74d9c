/*
 * Decides from the leading bytes alone whether an encoded image is acceptable, without decoding
 * pixels. probe refuses oversized input first, matches the signature and hands the bytes to the
 * parser for that format; the PNG and ICO parsers read fixed positions, while the JPEG one walks
 * its segments. Each parser passes the size it finds through check_size, so a Header that comes
 * back is already within the bounds. Raw RGBA buffers and image files have entry points of their
 * own that share these limits and error texts. No state is kept between calls.
 */
#include "util/image_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/unique_fd.hpp"

namespace corvanta::image_format {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int. The caller makes sure that four bytes are readable.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

Error broken(std::string_view command, std::string_view what) {
    return err(fmt::format("{}: the {} image is broken or cut short", command, what));
}

Expected<Header> checked(Header h, std::string_view command) {
    CV_TRY_VOID(check_size(h.width, h.height, command));
    return h;
}

Expected<Header> probe_png(std::span<const uint8_t> b, std::string_view command) {
    // Signature, then the IHDR chunk: length 13, type, width, height.
    if (b.size() < 8 + 8 + 13 || be32(&b[8]) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0)
        return broken(command, "PNG");
    // The width follows 8 signature bytes, 4 of length and 4 of type, hence offset 16. The
    // signature itself is not compared here, because both callers have matched it.
    return checked(Header{Format::Png, be32(&b[16]), be32(&b[20])}, command);
}

Expected<Header> probe_jpeg(std::span<const uint8_t> b, std::string_view command) {
    // Walk the marker segments up to the first start-of-frame, which holds the size.
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        // The walk starts at index 2, which probe has already seen to be 0xFF.
        if (b[i] != 0xFF) return broken(command, "JPEG");
        uint8_t marker = b[i + 1];
        if (marker == 0xFF) {  // fill byte
            // Moves one byte only, so that the second 0xFF is tried as the prefix of the real
            // marker.
            ++i;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
            i += 2;
            continue;
        }
        uint16_t length = be16(&b[i + 2]);
        // The length counts its own two bytes, so a smaller value cannot be valid.
        if (length < 2) return broken(command, "JPEG");
        // C4, C8 and CC lie inside the start-of-frame range but do not open a frame.
        bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            // Seven bytes cover the length (2), precision (1), height (2) and width (2); height
            // comes before width.
            if (length < 7 || i + 2 + 7 > b.size()) return broken(command, "JPEG");
            uint16_t height = be16(&b[i + 5]);
            uint16_t width = be16(&b[i + 7]);
            return checked(Header{Format::Jpeg, width, height}, command);
        }
        if (marker == 0xD9 || marker == 0xDA) break;  // end of image or scan data before any frame
        // A segment at 2 with length 16 puts the next marker at 20. A length that runs past the
        // end stops the loop and ends in the error below.
        i += 2 + length;
    }
    return broken(command, "JPEG");
}

Expected<Header> probe_ico(std::span<const uint8_t> b, std::string_view command) {
    // ICONDIR (6 bytes) and 16-byte entries; a side of 0 in an entry means 256. The decoder shows
    // the largest entry, so every entry must fit.
    uint16_t count = le16(&b[4]);
    if (count == 0 || b.size() < 6 + std::size_t(count) * 16) return broken(command, "ICO");
    Header best{Format::Ico, 0, 0};
    for (uint16_t n = 0; n < count; ++n) {
        const uint8_t* e = &b[6 + std::size_t(n) * 16];
        uint32_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
        uint32_t size = uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24;
        uint32_t offset = uint32_t(e[12]) | uint32_t(e[13]) << 8 | uint32_t(e[14]) << 16 | uint32_t(e[15]) << 24;
        // The offset is tested first so that the subtraction cannot wrap. With 100 bytes, offset
        // 90 and size 20, 20 exceeds the 10 left and the icon is refused.
        if (size == 0 || offset > b.size() || size > b.size() - offset) return broken(command, "ICO");
        // An entry may hold a PNG, whose own header states the real size.
        std::span<const uint8_t> data = b.subspan(offset, size);
        if (data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0) {
            // The embedded PNG goes through check_size here, so one bad entry fails the whole
            // icon, and the product of the sides below stays within 32 bits.
            CV_TRY(png, probe_png(data, command));
            w = png.width;
            h = png.height;
        }
        if (w * h > best.width * best.height) best = Header{Format::Ico, w, h};
    }
    return checked(best, command);
}

}  // namespace

std::string_view loader_name(Format format) {
    switch (format) {
        case Format::Png: return "png";
        case Format::Jpeg: return "jpeg";
        case Format::Ico: return "ico";
    }
    return "png";
}

Expected<void> check_size(uint64_t width, uint64_t height, std::string_view command) {
    // The sides are tested before the product, which therefore cannot overflow. 16384 × 1024 is
    // exactly the pixel limit and passes; 16384 × 1025 does not.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
        return err(fmt::format("{}: the image is {} × {} pixels; each side must be 1 to {} and the image at most {} pixels",
                               command, width, height, kMaxSide, kMaxPixels));
    return {};
}

Expected<void> check_encoded_length(std::size_t length, std::string_view command) {
    if (length > kMaxEncodedBytes)
        return err(fmt::format("{}: the image has {} bytes; at most {} are accepted", command, length, kMaxEncodedBytes));
    return {};
}

Expected<Header> probe(std::span<const uint8_t> b, std::string_view command) {
    CV_TRY_VOID(check_encoded_length(b.size(), command));
    if (b.size() >= 8 && std::memcmp(b.data(), kPngSignature, 8) == 0) return probe_png(b, command);
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return probe_jpeg(b, command);
    if (b.size() >= 6 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0) return probe_ico(b, command);
    return err(fmt::format("{}: unsupported image format (PNG, JPEG and ICO are accepted)", command));
}

Expected<void> check_rgba(uint64_t width, uint64_t height, std::size_t length, std::string_view command) {
    CV_TRY_VOID(check_size(width, height, command));
    // check_size has bounded both sides, so this cannot wrap; 2 × 3 pixels need 24 bytes.
    uint64_t expected = width * height * 4;
    if (length != expected)
        return err(fmt::format("{}: the rgba buffer has {} bytes, expected {} ({} × {} × 4)", command, length, expected,
                               width, height));
    return {};
}

Expected<std::vector<uint8_t>> read_image_file(const std::string& path, std::string_view command) {
    // c_str() would end at an embedded NUL and open a different path.
    if (path.empty() || path.find('\0') != std::string::npos) return err(fmt::format("{}: invalid path", command));
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return err(fmt::format("{}: failed to open {}: {}", command, path, std::strerror(errno)));
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file examined is the one that is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return err(fmt::format("{}: {} is not a regular file", command, path));
    if (static_cast<uint64_t>(st.st_size) > kMaxEncodedBytes)
        return err(check_encoded_length(static_cast<std::size_t>(st.st_size), command).error());
    std::vector<uint8_t> out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(fmt::format("{}: failed to read {}: {}", command, path, std::strerror(errno)));
        if (n == 0) break;
        // Repeats the limit while reading, since the file may grow after fstat.
        if (out.size() + static_cast<std::size_t>(n) > kMaxEncodedBytes)
            return err(check_encoded_length(out.size() + static_cast<std::size_t>(n), command).error());
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

}  // namespace corvanta::image_format
