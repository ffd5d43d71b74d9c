// The pure parts of the capture layer: back-end choice, monitor order, pixel conversions,
// crops, PNG round trips, portal request paths and the screenshot-file handling.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "capture/capture.hpp"
#include "capture/pixels.hpp"
#include "capture/png.hpp"
#include "capture/portal.hpp"
#include "capture/screenshot_file.hpp"
#include "capture/session.hpp"
#include "capture/wayland.hpp"
#include "capture/x11.hpp"

using namespace corvanta;
using namespace corvanta::capture;
namespace fs = std::filesystem;

namespace {

// Flattens a result into one string, so a table column can hold either outcome: "gnome,portal" for
// a chain, or "error: " and the message for a failure.
std::string chain_text(const Expected<std::vector<BackendKind>>& chain) {
    if (!chain) return "error: " + chain.error();
    std::string out;
    for (auto k : *chain) out += (out.empty() ? "" : ",") + std::string(backend_name(k));
    return out;
}

// Alpha is set to 255 throughout, so callers that change single channels afterwards still have
// opaque pixels. The buffer is exactly w * h * 4 bytes with no row padding.
Image solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        img.rgba[i] = r;
        img.rgba[i + 1] = g;
        img.rgba[i + 2] = b;
        img.rgba[i + 3] = 255;
    }
    return img;
}

// x and y must lie inside the image, as nothing is checked here. The cast makes the offset a
// size_t calculation, so large images do not wrap at 32 bits.
std::array<uint8_t, 4> pixel(const Image& img, uint32_t x, uint32_t y) {
    const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(CaptureSession, BackEndChoiceFollowsTheSession) {
    struct Case {
        // Filled in the order forced back end, session type, Wayland display, X display, desktop,
        // which is also the order of the trace text below.
        SessionEnv env;
        // Going by the rows, the first flag puts wlroots in the chain and the second puts gnome
        // there even when the desktop is not GNOME.
        Probes probes;
        const char* chain;
        const char* listing;
    };
    // A forced name gives a chain of that one back end, whatever the session. Otherwise the
    // session type decides before the display variables: "x11" with wayland-0 set still gives x11,
    // and an empty type with a Wayland display counts as Wayland. In a Wayland session the portal
    // comes last and is present even when nothing else is.
    const Case cases[] = {
        {{"", "x11", "", ":0", "GNOME"}, {}, "x11", "x11"},
        {{"", "", "", ":0", ""}, {}, "x11", "x11"},
        {{"", "x11", "wayland-0", ":0", ""}, {}, "x11", "x11"},
        {{"", "", "", "", ""}, {}, "error: no supported display server", "error: no supported display server"},
        {{"", "tty", "", "", ""}, {}, "error: no supported display server", "error: no supported display server"},
        {{"", "wayland", "wayland-1", ":0", "sway"}, {true, false}, "wlroots,portal", "wayland"},
        {{"", "", "wayland-1", ":0", "sway"}, {true, false}, "wlroots,portal", "wayland"},
        {{"", "wayland", "wayland-0", ":0", "ubuntu:GNOME"}, {false, false}, "gnome,portal", "wayland"},
        {{"", "wayland", "wayland-0", "", "KDE"}, {false, true}, "gnome,portal", "wayland"},
        {{"", "wayland", "wayland-0", "", "KDE"}, {false, false}, "portal", "wayland"},
        {{"", "wayland", "wayland-0", "", "sway"}, {true, true}, "wlroots,gnome,portal", "wayland"},
        // A Wayland session whose display name is unknown lists the screens through XWayland.
        {{"", "wayland", "", ":1", "GNOME"}, {}, "gnome,portal", "x11"},
        {{"", "wayland", "", "", ""}, {}, "portal", "error: no supported display server"},
        {{"auto", "x11", "", ":0", ""}, {}, "x11", "x11"},
        {{"x11", "wayland", "wayland-0", ":0", ""}, {true, true}, "x11", "x11"},
        {{"x11", "wayland", "wayland-0", "", ""}, {}, "x11", "error: no supported display server"},
        {{"wlroots", "x11", "", ":0", ""}, {}, "wlroots", "error: no supported display server"},
        {{"wlroots", "", "wayland-5", "", ""}, {}, "wlroots", "wayland"},
        {{"gnome", "x11", "", ":0", ""}, {}, "gnome", "x11"},
        {{"portal", "", "wayland-0", ":0", ""}, {}, "portal", "wayland"},
        {{"portal", "", "", ":0", ""}, {}, "portal", "x11"},
        {{"kde", "x11", "", ":0", ""}, {},
         "error: unknown capture back end \"kde\" (expected auto, x11, wlroots, gnome or portal)",
         "error: unknown capture back end \"kde\" (expected auto, x11, wlroots, gnome or portal)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("forced=" + c.env.forced + " type=" + c.env.session_type + " wl=" + c.env.wayland_display +
                     " x=" + c.env.display + " desktop=" + c.env.desktop);
        EXPECT_EQ(chain_text(plan_capture(c.env, c.probes)), c.chain);
        // Listing is planned without the probes, and it can fail where capture has a plan: forced
        // wlroots with no Wayland display still gives a chain but has no source for the screens.
        auto listing = plan_listing(c.env);
        std::string listing_text = listing ? (*listing == ListSource::X11 ? "x11" : "wayland") : "error: " + listing.error();
        EXPECT_EQ(listing_text, c.listing);
    }
    EXPECT_TRUE(desktop_is_gnome("GNOME"));
    EXPECT_TRUE(desktop_is_gnome("ubuntu:GNOME"));
    // The name is a colon-separated list whose entries are compared whole and without regard to
    // case. Here the second entry matches, whereas "GNOME-Flashback" merely starts with the word
    // and does not count.
    EXPECT_TRUE(desktop_is_gnome("gnome-classic:gnome"));
    EXPECT_FALSE(desktop_is_gnome("GNOME-Flashback"));
    EXPECT_FALSE(desktop_is_gnome(""));
}

TEST(CaptureX11, MonitorsArePrimaryFirstThenByPosition) {
    std::vector<Screen> in = {
        {"C", 1920, 0, 1280, 1024, false}, {"A", 0, 0, 1920, 1080, false}, {"P", 3200, 0, 800, 600, true},
        {"B", 0, 1080, 1920, 1080, false}, {"N", -1280, 200, 1280, 720, false},
    };
    std::string order;
    for (const auto& s : x11::order_monitors(in)) order += s.name;
    // P is primary and leads in spite of x = 3200. The rest go by x, then y: N at -1280, A and B
    // both at 0 with A higher up, C at 1920. Sorting by y first would put C ahead of N and B.
    EXPECT_EQ(order, "PNABC");
}

TEST(CapturePixels, PackedLayoutsConvertToRgba) {
    struct Case {
        const char* name;
        // Bits per pixel, whether the most significant byte comes first, then the red, green, blue
        // and alpha masks. An alpha mask of 0 means the pixel has no alpha and comes out as 255.
        PackedFormat format;
        std::vector<uint8_t> bytes;  // one pixel
        std::array<uint8_t, 4> rgba;
    };
    // In the first row the bytes 99 66 33 00 read as the little-endian value 0x00336699, from
    // which the red mask takes 0x33. Narrow channels are stretched to the full range: in "rgb565
    // mid green" the value 0x0400 holds green 32 of 63, which becomes 130, and ten-bit 0x3ff
    // becomes 255.
    const Case cases[] = {
        {"bgrx 32", {32, false, 0xff0000, 0xff00, 0xff, 0}, {0x99, 0x66, 0x33, 0x00}, {0x33, 0x66, 0x99, 255}},
        {"xrgb msb first", {32, true, 0xff0000, 0xff00, 0xff, 0}, {0x00, 0x33, 0x66, 0x99}, {0x33, 0x66, 0x99, 255}},
        {"xbgr", {32, false, 0xff, 0xff00, 0xff0000, 0}, {0x33, 0x66, 0x99, 0xab}, {0x33, 0x66, 0x99, 255}},
        {"argb keeps alpha", {32, false, 0xff0000, 0xff00, 0xff, 0xff000000}, {1, 2, 3, 0x80}, {3, 2, 1, 0x80}},
        {"rgb565 white", {16, false, 0xf800, 0x7e0, 0x1f, 0}, {0xff, 0xff}, {255, 255, 255, 255}},
        {"rgb565 red", {16, false, 0xf800, 0x7e0, 0x1f, 0}, {0x00, 0xf8}, {255, 0, 0, 255}},
        {"rgb565 mid green", {16, false, 0xf800, 0x7e0, 0x1f, 0}, {0x00, 0x04}, {0, 130, 0, 255}},
        {"bgr24", {24, false, 0xff0000, 0xff00, 0xff, 0}, {0x10, 0x20, 0x30}, {0x30, 0x20, 0x10, 255}},
        {"xrgb2101010", {32, false, 0x3ff00000, 0xffc00, 0x3ff, 0}, {0xff, 0x03, 0x00, 0x00}, {0, 0, 255, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows of two pixels with a padded stride: catches stride and order faults.
        size_t bpp = c.format.bits_per_pixel / 8;
        // Three bytes of padding make a row no whole number of pixels, for example 11 bytes at 32
        // bits per pixel, so code that assumes tightly packed rows goes wrong on the second row.
        size_t stride = bpp * 2 + 3;
        // The 0xee filler marks the padding; a read that strays into it gives a colour that no
        // case expects.
        std::vector<uint8_t> data(stride * 2, 0xee);
        for (size_t y = 0; y < 2; ++y) {
            for (size_t x = 0; x < 2; ++x) std::copy(c.bytes.begin(), c.bytes.end(), data.begin() + y * stride + x * bpp);
        }
        std::vector<uint8_t> out;
        ASSERT_TRUE(append_packed_rows(data, stride, 2, 2, c.format, out));
        // Four pixels of four bytes each. The converter appends to its output, so out has to start
        // empty for each case.
        ASSERT_EQ(out.size(), 16u);
        for (size_t i = 0; i < 4; ++i) {
            std::array<uint8_t, 4> got{out[i * 4], out[i * 4 + 1], out[i * 4 + 2], out[i * 4 + 3]};
            EXPECT_EQ(got, c.rgba);
        }
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(append_packed_rows(std::vector<uint8_t>(4), 4, 1, 1, {8, false, 0xe0, 0x1c, 0x3, 0}, out).error(),
              "unsupported pixel format: 8 bits per pixel");
    // Two rows with a stride of 4 need 8 bytes and 7 are given, so the call must refuse rather
    // than read past the end.
    EXPECT_EQ(append_packed_rows(std::vector<uint8_t>(7), 4, 1, 2, {}, out).error(), "pixel data shorter than the image");
    // The red mask 0xf0f000 consists of two separate runs of bits and overlaps green, so no single
    // shift and width can extract the channel.
    EXPECT_FALSE(append_packed_rows(std::vector<uint8_t>(4), 4, 1, 1, {32, false, 0xf0f000, 0xff00, 0xff, 0}, out));

    EXPECT_TRUE(wayland::shm_format_layout(0));  // ARGB8888
    EXPECT_TRUE(wayland::shm_format_layout(1));  // XRGB8888
    EXPECT_EQ(wayland::shm_format_layout(0x3231564e).error(), "unsupported buffer format 0x3231564e");  // NV12
}

TEST(CapturePixels, CropCutsTheScreenOutOfTheDesktop) {
    // Two screens side by side: 1280x720 at 0,0 and 800x600 at 1280,0 (the headless layout).
    std::vector<Screen> layout = {{"HEADLESS-1", 0, 0, 1280, 720, false}, {"HEADLESS-2", 1280, 0, 800, 600, false}};
    struct Case {
        const char* name;
        // The crop is not told this value; it has to follow from comparing the image's size with
        // the layout's bounding box.
        uint32_t scale;  // the image's pixels per logical pixel
        std::size_t index;
        // The expected size of the crop in image pixels, that is, the screen's size in points
        // times the scale.
        uint32_t width, height;
    };
    const Case cases[] = {
        {"first at scale 1", 1, 0, 1280, 720},
        {"second at scale 1", 1, 1, 800, 600},
        {"first at scale 2", 2, 0, 2560, 1440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t w = 2080 * c.scale, h = 720 * c.scale;
        Image desktop = solid(w, h, 0, 0, 0);
        // The first screen's area is blue-ish, the second red, and the area below the second
        // (outside every screen) green.
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = desktop.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
                // The green area is there for the second screen: a crop that took the full 720
                // rows of the desktop instead of 600 would end on green in its bottom corners.
                if (x < 1280 * c.scale) p[0] = 51, p[1] = 102, p[2] = 153;
                else if (y < 600 * c.scale) p[0] = 255;
                else p[1] = 255;
            }
        }
        auto cropped = crop_to_screen(desktop, layout, c.index);
        ASSERT_TRUE(cropped) << cropped.error();
        EXPECT_EQ(cropped->width, c.width);
        EXPECT_EQ(cropped->height, c.height);
        auto expected = c.index == 0 ? std::array<uint8_t, 4>{51, 102, 153, 255} : std::array<uint8_t, 4>{255, 0, 0, 255};
        for (auto [x, y] : {std::pair{0u, 0u}, {cropped->width - 1, 0u}, {0u, cropped->height - 1},
                            {cropped->width - 1, cropped->height - 1}}) {
            EXPECT_EQ(pixel(*cropped, x, y), expected) << x << "," << y;
        }
    }
    // Screens left of and above the origin: the bounding box starts there.
    std::vector<Screen> negative = {{"B", 0, 0, 100, 100, false}, {"A", -100, -50, 100, 50, false}};
    // The bounding box runs from -100 to 100 across and from -50 to 100 down, so the desktop is
    // 200x150 at one pixel per point.
    Image desktop = solid(200, 150, 9, 9, 9);
    // Screen B's origin lies 100 points right of and 50 below the corner of the box, which makes
    // it pixel 50 * 200 + 100 = 10100 of the image.
    desktop.rgba[(50 * 200 + 100) * 4] = 200;  // the top-left pixel of screen B
    auto b = crop_to_screen(desktop, negative, 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width, 100u);
    EXPECT_EQ(b->height, 100u);
    EXPECT_EQ(pixel(*b, 0, 0)[0], 200);
    // The neighbour keeps the fill colour, so the marked pixel is found at exactly one place and a
    // crop shifted by a column fails.
    EXPECT_EQ(pixel(*b, 1, 0)[0], 9);

    EXPECT_FALSE(crop_to_screen(Image{}, layout, 0));
    // Index 2 is one past the last of the two screens.
    EXPECT_FALSE(crop_to_screen(desktop, layout, 2));

    // Rows one pixel wide are 4 bytes long, so rgba[0] belongs to the top row and rgba[8] to the
    // bottom one. Three rows also cover an odd height, where the middle row has no partner.
    Image flip = solid(1, 3, 0, 0, 0);
    flip.rgba[0] = 1;
    flip.rgba[8] = 3;
    flip_rows(flip);
    EXPECT_EQ(flip.rgba[0], 3);
    EXPECT_EQ(flip.rgba[8], 1);
}

// Every output transform on a 3x2 buffer whose pixels are numbered 0-5 (row by row): the
// picture as seen, row by row. Flipped-90 is the transpose; the turns go clockwise.
TEST(CapturePixels, OutputTransformsAreUndone) {
    Image buffer = solid(3, 2, 0, 0, 0);
    for (uint8_t i = 0; i < 6; ++i) buffer.rgba[i * 4u] = i;
    struct Case {
        int32_t transform;
        uint32_t width, height;
        std::vector<uint8_t> seen;
    };
    const Case cases[] = {
        {0, 3, 2, {0, 1, 2, 3, 4, 5}}, {1, 2, 3, {3, 0, 4, 1, 5, 2}}, {2, 3, 2, {5, 4, 3, 2, 1, 0}},
        {3, 2, 3, {2, 5, 1, 4, 0, 3}}, {4, 3, 2, {2, 1, 0, 5, 4, 3}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}},
        {6, 3, 2, {3, 4, 5, 0, 1, 2}}, {7, 2, 3, {5, 2, 4, 1, 3, 0}},
        // Not a transform: left alone.
        {8, 3, 2, {0, 1, 2, 3, 4, 5}}, {-1, 3, 2, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transform);
        Image seen = untransform_output(buffer, c.transform);
        ASSERT_EQ(seen.width, c.width);
        ASSERT_EQ(seen.height, c.height);
        ASSERT_EQ(seen.rgba.size(), 24u);
        std::vector<uint8_t> order;
        for (size_t i = 0; i < seen.rgba.size(); i += 4) order.push_back(seen.rgba[i]);
        EXPECT_EQ(order, c.seen);
    }
}

TEST(CapturePng, RoundTripAndRefusals) {
    Image img = solid(3, 2, 0, 0, 0);
    // The 24 bytes run from 0 to 161 without a repeat, so a swapped channel or row cannot go
    // unnoticed, and the varied alpha shows whether it survives unchanged.
    for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>(i * 7);
    auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error();
    ASSERT_GE(png->size(), 8u);
    EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
    // The header says 8-bit RGBA (colour type 6).
    EXPECT_EQ((*png)[24], 8);
    // The signature takes 8 bytes, the chunk length and type 4 each, and width and height 4 each,
    // which puts the bit depth at offset 24 and the colour type at 25.
    EXPECT_EQ((*png)[25], 6);
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 3u);
    EXPECT_EQ(back->height, 2u);
    EXPECT_EQ(back->rgba, img.rgba);

    EXPECT_FALSE(encode_png(Image{}));
    // A 2x2 image needs 16 bytes; with 15 the encoder would read past the buffer if it trusted the
    // stated size.
    EXPECT_FALSE(encode_png(Image{2, 2, std::vector<uint8_t>(15)}));
    std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    EXPECT_FALSE(decode_png(garbage));
    // The signature and header chunk fill the first 33 bytes, so a cut at 40 leaves a readable
    // header without its pixel data. That must be an error, not a partly filled image.
    EXPECT_FALSE(decode_png(std::vector<uint8_t>(png->begin(), png->begin() + 40)));
}

TEST(CapturePortal, RequestPathsAndTimeout) {
    // The leading colon of the bus name is dropped and dots become underscores. As the path
    // follows from the name and the token, a client can listen on it before it sends the request.
    EXPECT_EQ(portal::request_path(":1.42", "corvanta1"), "/org/freedesktop/portal/desktop/request/1_42/corvanta1");
    EXPECT_EQ(portal::request_path(":1.2.3", "t"), "/org/freedesktop/portal/desktop/request/1_2_3/t");
    unsetenv("CORVANTA_PORTAL_TIMEOUT_MS");
    EXPECT_EQ(portal::answer_timeout().count(), 60000);
    setenv("CORVANTA_PORTAL_TIMEOUT_MS", "250", 1);
    EXPECT_EQ(portal::answer_timeout().count(), 250);
    setenv("CORVANTA_PORTAL_TIMEOUT_MS", "soon", 1);
    // Text that is not a number falls back to the default of 60000 ms instead of becoming a zero
    // wait.
    EXPECT_EQ(portal::answer_timeout().count(), 60000);
    unsetenv("CORVANTA_PORTAL_TIMEOUT_MS");
}

TEST(CaptureFiles, FileUris) {
    struct Case {
        const char* uri;
        const char* path;  // nullptr: refused
    };
    // The host must be empty or "localhost", and percent escapes are decoded byte by byte, so
    // %C3%A9 becomes the two bytes c3 a9. An encoded zero byte is refused, because C file calls
    // would end the path there and open /tmp/a instead.
    const Case cases[] = {
        {"file:///tmp/out.png", "/tmp/out.png"},
        {"file://localhost/tmp/a%20b.png", "/tmp/a b.png"},
        {"file:///run/user/0/%C3%A9.png", "/run/user/0/\xc3\xa9.png"},
        {"file://otherhost/tmp/x.png", nullptr},
        {"http://example.com/x.png", nullptr},
        {"/tmp/x.png", nullptr},
        {"file:///tmp/a%00b.png", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto p = path_from_file_uri(c.uri);
        if (c.path) {
            ASSERT_TRUE(p) << p.error();
            EXPECT_EQ(p->string(), c.path);
        } else {
            EXPECT_FALSE(p);
        }
    }
}

TEST(CaptureFiles, ReadAndRemoveTakesOnlyARegularFile) {
    char tmpl[] = "/tmp/capture-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::path victim = dir / "victim.png";
    // The temporary stream is destroyed at the end of the statement, so the text is in the file
    // before the link is tried.
    std::ofstream(victim) << "keep me";

    // A link at the name: refused, and neither the link nor its target is removed.
    fs::create_symlink(victim, dir / "link.png");
    auto linked = read_and_remove(dir / "link.png");
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("Too many levels of symbolic links (os error 40)"), std::string::npos) << linked.error();
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_TRUE(fs::exists(victim));

    // A FIFO or a directory: refused and left.
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    // Nothing has the FIFO open for writing, so an ordinary blocking open for reading would hang
    // here; that the call returns at all is part of the check.
    auto fifo = read_and_remove(dir / "fifo.png");
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().find("is not a regular file"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "fifo.png"));
    fs::create_directory(dir / "sub.png");
    EXPECT_FALSE(read_and_remove(dir / "sub.png"));
    EXPECT_TRUE(fs::is_directory(dir / "sub.png"));

    // A missing file.
    auto missing = read_and_remove(dir / "none.png");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos);

    // A regular file: read whole, then gone.
    std::string big(300000, 'x');
    // 300000 bytes are more than a small read buffer holds, so a reader that stops after one
    // partial read fails the size check.
    std::ofstream(dir / "shot.png", std::ios::binary) << big;
    auto bytes = read_and_remove(dir / "shot.png");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), big.size());
    EXPECT_FALSE(fs::exists(dir / "shot.png"));
    // An empty file still counts as read (its decoding fails later).
    std::ofstream(dir / "empty.png").close();
    auto empty = read_and_remove(dir / "empty.png");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    fs::remove_all(dir);
}

TEST(CaptureFiles, PrivateTempDirIsOwnerOnlyAndCleansUp) {
    char tmpl[] = "/tmp/capture-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
    // Declared outside the block because the path has to be looked at after the directory object
    // is gone.
    fs::path made;
    {
        auto dir = PrivateTempDir::create();
        ASSERT_TRUE(dir) << dir.error();
        made = dir->path();
        EXPECT_EQ(made.parent_path(), fs::path(tmpl));
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        // The mask strips the file-type bits that st_mode also carries, leaving the permissions to
        // compare.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A file left inside makes the clean-up deal with a directory that is not empty, which a
        // plain rmdir would refuse.
        std::ofstream(made / "screenshot.png") << "x";
    }
    // The closing brace has destroyed the object, and that alone must have removed the directory
    // together with the file.
    EXPECT_FALSE(fs::exists(made));
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(tmpl);
}

TEST(CaptureLayer, NoDisplayServerIsAnError) {
    unsetenv("CORVANTA_CAPTURE_BACKEND");
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DISPLAY");
    auto screens = list_screens();
    ASSERT_FALSE(screens);
    EXPECT_EQ(screens.error(), "no supported display server");
    // The screen is made by hand because listing has just failed, and capture_screen takes its
    // layout from the caller.
    std::vector<Screen> one = {{"s", 0, 0, 10, 10, true}};
    auto image = capture_screen(one, 0);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "no supported display server");
    // There is still no display server at this point, so this message shows that the index is
    // checked before a back end is chosen.
    EXPECT_EQ(capture_screen(one, 1).error(), "no such screen");
    // DISPLAY alone is enough to select X11, so the failure moves from choosing a back end to
    // opening the display. The number is one at which no server is expected.
    setenv("DISPLAY", ":9999", 1);
    EXPECT_EQ(list_screens().error(), "cannot open X display \":9999\"");
    EXPECT_EQ(capture_screen(one, 0).error(), "cannot open X display \":9999\"");
    unsetenv("DISPLAY");
}
