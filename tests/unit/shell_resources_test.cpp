// The checks images pass before anything is allocated (format by first bytes, stated size, byte
// bounds, regular files only) and the resource table's ids and page drops.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/image_format.hpp"
#include "shell/services/resources.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using image_format::Format;

// Feeds small hand-made images, buffer sizes, paths and table entries to the image checks and the
// resource table. The byte builders write just enough of a PNG, JPEG or ICO header for a probe to
// read a size, so a stated side can be huge without any pixel data behind it. Most tests loop over
// rows that pair an input with the expected result or part of the error text. The last test
// follows a few entries through one table, where each step relies on what the steps before it
// added or dropped.
void put_be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// Builds 29 bytes: the 8-byte signature, the chunk length and type, then 13 bytes of IHDR data (4
// + 4 for the sides and 5 more). No checksum or image data follows, so a probe that accepts this
// has decided from the header alone.
Bytes png_header(uint32_t w, uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    put_be32(b, 13);
    b.insert(b.end(), {'I', 'H', 'D', 'R'});
    put_be32(b, w);
    put_be32(b, h);
    b.insert(b.end(), {8, 6, 0, 0, 0});
    return b;
}

Bytes jpeg_header(uint16_t w, uint16_t h) {
    // SOI, an APP0 segment of 16 bytes, then SOF0 with the size.
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
    // The APP0 length of 16 counts its own two bytes, so 14 bytes of filler complete the segment
    // and the next marker starts where a reader expects it.
    b.insert(b.end(), 14, 0);
    // JPEG stores the height before the width, both high byte first. The bytes stop after the
    // component count, short of the stated 17, so the size must be readable without the rest of
    // the segment.
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 3});
    return b;
}

// An ICO directory with one entry of `w` × `h` (0 = 256) whose data is `data`.
Bytes ico(uint8_t w, uint8_t h, const Bytes& data) {
    Bytes b = {0, 0, 1, 0, 1, 0, w, h, 0, 0, 1, 0, 32, 0};
    // The data starts at 22: a 6-byte directory header plus one 16-byte entry. ICO numbers are
    // little-endian, so the loop below starts with the lowest byte.
    uint32_t size = uint32_t(data.size()), offset = 22;
    for (uint32_t v : {size, offset})
        for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ImageFormat, ProbeTellsTheFormatAndSizeOrRefuses) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        Format format;
        uint32_t w, h;
        const char* error_part;
    };
    Bytes png_cut = png_header(4, 4);
    png_cut.resize(20);
    Bytes jpeg_no_frame = {0xFF, 0xD8, 0xFF, 0xD9};
    Bytes ico_bad_offset = ico(16, 16, Bytes(40, 0));
    ico_bad_offset[18] = 0xFF;  // data offset far beyond the end
    const Case cases[] = {
        {"png", png_header(3, 2), true, Format::Png, 3, 2, ""},
        {"png at the largest side", png_header(16384, 1), true, Format::Png, 16384, 1, ""},
        {"png of the most pixels", png_header(4096, 4096), true, Format::Png, 4096, 4096, ""},
        {"png over the pixel bound", png_header(8192, 8192), false, Format::Png, 0, 0, "at most 16777216 pixels"},
        {"jpeg over the pixel bound", jpeg_header(16384, 16384), false, Format::Jpeg, 0, 0, "at most 16777216 pixels"},
        {"png zero width", png_header(0, 5), false, Format::Png, 0, 0, "each side must be 1 to 16384"},
        {"png side too large", png_header(16385, 16), false, Format::Png, 0, 0, "each side must be 1 to 16384"},
        {"png huge side", png_header(0xFFFFFFFF, 0xFFFFFFFF), false, Format::Png, 0, 0, "each side must be"},
        {"png cut short", png_cut, false, Format::Png, 0, 0, "PNG image is broken"},
        {"jpeg", jpeg_header(640, 480), true, Format::Jpeg, 640, 480, ""},
        {"jpeg without a frame", jpeg_no_frame, false, Format::Jpeg, 0, 0, "JPEG image is broken"},
        {"jpeg zero height", jpeg_header(10, 0), false, Format::Jpeg, 0, 0, "each side must be"},
        {"ico of 256", ico(0, 0, Bytes(40, 0)), true, Format::Ico, 256, 256, ""},
        {"ico holding a png", ico(16, 16, png_header(20000, 20000)), false, Format::Ico, 0, 0, "each side must be"},
        {"ico with its data outside", ico_bad_offset, false, Format::Ico, 0, 0, "ICO image is broken"},
        {"svg", text_bytes("<svg xmlns='http://www.w3.org/2000/svg'/>"), false, Format::Png, 0, 0,
         "unsupported image format"},
        {"tiff", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}, false, Format::Png, 0, 0, "unsupported image format"},
        {"gif", text_bytes("GIF89a\x01\x00\x01\x00"), false, Format::Png, 0, 0, "unsupported image format"},
        {"empty", Bytes{}, false, Format::Png, 0, 0, "unsupported image format"},
    };
    for (const auto& c : cases) {
        auto h = image_format::probe(c.bytes, "image|from_bytes");
        ASSERT_EQ(h.ok(), c.ok) << c.name << ": " << (h ? "" : h.error());
        if (c.ok) {
            EXPECT_EQ(h->format, c.format) << c.name;
            EXPECT_EQ(h->width, c.w) << c.name;
            EXPECT_EQ(h->height, c.h) << c.name;
        } else {
            EXPECT_NE(h.error().find(c.error_part), std::string::npos) << c.name << ": " << h.error();
            EXPECT_EQ(h.error().rfind("image|from_bytes: ", 0), 0u) << h.error();
        }
    }
}

TEST(ImageFormat, RgbaBufferMustMatchItsSidesExactly) {
    const std::string kPixels = " and the image at most 16777216 pixels";
    struct Case {
        uint64_t w, h;
        std::size_t length;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {2, 2, 16, ""},
        {1, 1, 4, ""},
        {2, 2, 15, "image|new: the rgba buffer has 15 bytes, expected 16 (2 × 2 × 4)"},
        {2, 2, 17, "image|new: the rgba buffer has 17 bytes, expected 16 (2 × 2 × 4)"},
        {4096, 4096, 4096 * 4096 * 4, ""},
        {16384, 1024, 16384 * 1024 * 4, ""},
        {0, 2, 0, "image|new: the image is 0 × 2 pixels; each side must be 1 to 16384" + kPixels},
        {16385, 1, 16385 * 4, "image|new: the image is 16385 × 1 pixels; each side must be 1 to 16384" + kPixels},
        {4097, 4096, 4097 * 4096 * 4, "image|new: the image is 4097 × 4096 pixels; each side must be 1 to 16384" + kPixels},
        {16384, 16384, 0, "image|new: the image is 16384 × 16384 pixels; each side must be 1 to 16384" + kPixels},
        {1ull << 40, 1ull << 40, 0,
         "image|new: the image is 1099511627776 × 1099511627776 pixels; each side must be 1 to 16384" + kPixels},
    };
    for (const auto& c : cases) {
        auto r = image_format::check_rgba(c.w, c.h, c.length, "image|new");
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.w << "x" << c.h << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.w << "x" << c.h;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ImageFormat, ReadsRegularFilesOnly) {
    std::string templ = (fs::temp_directory_path() / "image-read-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so the path is taken from it
    // only afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    fs::path dir = templ;
    // The stream is a temporary that closes at the end of the statement, so the three bytes are in
    // the file before it is read.
    std::ofstream(dir / "a.png", std::ios::binary) << "abc";
    // A plain blocking open of a FIFO for reading waits for a writer, and none exists here; the
    // reader has to refuse it without getting stuck.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* error_part;  // empty: read
    };
    // The explicit length of 3 keeps the NUL inside the path. Passed on as a C string it would end
    // at "a" and name another file.
    const Case cases[] = {
        {(dir / "a.png").string(), ""},
        {(dir / "fifo").string(), "is not a regular file"},
        {dir.string(), "is not a regular file"},
        {"/dev/null", "is not a regular file"},
        {(dir / "missing.png").string(), "failed to open"},
        {std::string("a\0b", 3), "invalid path"},
        {"", "invalid path"},
    };
    for (const auto& c : cases) {
        auto r = image_format::read_image_file(c.path, "image|from_path");
        if (*c.error_part == 0) {
            ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
            EXPECT_EQ(r->size(), 3u);
        } else {
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
    fs::remove_all(dir);
}

TEST(ResourceTable, IdsAreNeverReusedAndPagesDropOnlyTheirOwnUnpinnedEntries) {
    resources::Table table;
    auto a = std::make_shared<int>(1);
    // The weak pointer shows when the object dies. The shared pointer is moved into the table
    // below, so the test itself keeps no reference.
    std::weak_ptr<int> weak_a = a;
    uint64_t r1 = table.add(resources::Kind::Image, "main", std::move(a));
    uint64_t r2 = table.add(resources::Kind::Menu, "main", std::make_shared<int>(2));
    uint64_t r3 = table.add(resources::Kind::Tray, "main", std::make_shared<int>(3), /*pinned=*/true);
    uint64_t r4 = table.add(resources::Kind::Image, "meeting-overlay", std::make_shared<int>(4));
    EXPECT_LT(r1, r2);
    EXPECT_LT(r2, r3);
    EXPECT_LT(r3, r4);

    EXPECT_EQ(table.get<int>(r1, resources::Kind::Menu), nullptr) << "kind must match";
    ASSERT_NE(table.get<int>(r1, resources::Kind::Image), nullptr);

    // The removed entries are handed back to the caller, which decides when their objects are
    // destroyed. Of the three entries of "main" the pinned one stays, which leaves two.
    auto dropped = table.drop_owner("main");
    ASSERT_EQ(dropped.size(), 2u);
    // The returned list still owns the objects; only after this can the weak pointer have expired.
    dropped.clear();
    EXPECT_TRUE(weak_a.expired());
    EXPECT_FALSE(table.contains(r1));
    EXPECT_FALSE(table.contains(r2));
    EXPECT_TRUE(table.contains(r3));
    EXPECT_TRUE(table.contains(r4));

    auto gone = table.remove(r1);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "resource id " + std::to_string(r1) + " not found");
    ASSERT_TRUE(table.remove(r4).ok());
    // The id just freed was the highest so far, so a table that took the highest id in use plus
    // one would hand it out again here.
    uint64_t r5 = table.add(resources::Kind::Image, "main", std::make_shared<int>(5));
    EXPECT_GT(r5, r4) << "a freed id is not handed out again";
    // What remains is the pinned r3 and the new r5.
    EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace corvanta
