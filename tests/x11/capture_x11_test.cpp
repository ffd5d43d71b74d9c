// X11 capture against a private Xvfb: a known pattern painted on the root window must come back
// pixel for pixel, through the capture layer and through the three capture commands.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

#include "capture/capture.hpp"
#include "capture/png.hpp"
#include "capture_support.hpp"
#include "commands/meeting.hpp"
#include "commands/screenshot.hpp"
#include "shell/core/app.hpp"
#include "tests/support/command_call.hpp"
#include "util/encoding.hpp"
#include "util/process.hpp"

using namespace corvanta;
using capture_test::PrivateXvfb;

namespace {

// Channels are 8 bits wide whatever the screen depth; pixel_value packs them for the server, and
// the checks compare them with the captured bytes.
struct Rgb {
    uint8_t r, g, b;
};

// The pixel value of a colour in the root visual (24/32-bit or 16-bit true colour).
uint32_t pixel_value(const xcb_screen_t* screen, Rgb c) {
    // The low bits are dropped to fit 5, 6 and 5 bits. For {51, 102, 153} that leaves 6, 25 and
    // 19, packed as 0x3333.
    if (screen->root_depth == 16) return static_cast<uint32_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3));
    return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b;
}

// Paints four quadrants on the root window, plus a one-pixel white column at x = 1 of the
// bottom half (a stride or offset fault moves it).
void paint_quadrants(const std::string& display, const Rgb quadrant[4]) {
    // The helper returns void because the ASSERT macros need it. A failed assertion leaves only
    // this helper, not the calling test.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked for
    // separately.
    ASSERT_FALSE(xcb_connection_has_error(c));
    // The screen data belongs to the connection and must not be used after the disconnect.
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    uint16_t w = s->width_in_pixels, h = s->height_in_pixels;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    // The right and lower rectangles take w - w / 2 and h - h / 2, so an odd size would leave no
    // unpainted strip. At 1920x1080 each quadrant is 960x540.
    xcb_rectangle_t rects[4] = {{0, 0, static_cast<uint16_t>(w / 2), static_cast<uint16_t>(h / 2)},
                                {static_cast<int16_t>(w / 2), 0, static_cast<uint16_t>(w - w / 2), static_cast<uint16_t>(h / 2)},
                                {0, static_cast<int16_t>(h / 2), static_cast<uint16_t>(w / 2), static_cast<uint16_t>(h - h / 2)},
                                {static_cast<int16_t>(w / 2), static_cast<int16_t>(h / 2), static_cast<uint16_t>(w - w / 2),
                                 static_cast<uint16_t>(h - h / 2)}};
    for (int i = 0; i < 4; ++i) {
        uint32_t fg = pixel_value(s, quadrant[i]);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fg);
        xcb_poly_fill_rectangle(c, s->root, gc, 1, &rects[i]);
    }
    uint32_t white = pixel_value(s, {255, 255, 255});
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
    // This has to come after the quadrants, which would otherwise paint over it. At 1920x1080 it
    // covers x = 1 from y = 540 to 1079.
    xcb_rectangle_t column{1, static_cast<int16_t>(h / 2), 1, static_cast<uint16_t>(h - h / 2)};
    xcb_poly_fill_rectangle(c, s->root, gc, 1, &column);
    // The fills have no reply of their own and may still sit in the client's buffer. Waiting for
    // this reply sends them, and the server handles one connection's requests in order. The reply
    // is allocated for the caller, hence the free.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: all drawn
    // The pattern has to outlast this connection. PrivateXvfb starts the server with -noreset,
    // since an X server otherwise resets when its last client leaves.
    xcb_disconnect(c);
}

// Rows follow each other without padding, four bytes per pixel. In an image 1920 wide, pixel (1,
// 540) starts at byte (540 * 1920 + 1) * 4 = 4147204. There is no bounds check, so check_pattern
// compares the sizes first.
std::array<uint8_t, 4> at(const capture::Image& img, uint32_t x, uint32_t y) {
    const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// The tolerance covers colour only; alpha must be fully opaque at every depth.
void expect_near(std::array<uint8_t, 4> got, Rgb want, int tolerance) {
    EXPECT_NEAR(got[0], want.r, tolerance);
    EXPECT_NEAR(got[1], want.g, tolerance);
    EXPECT_NEAR(got[2], want.b, tolerance);
    EXPECT_EQ(got[3], 255);
}

// The three size assertions come first because the samples below read the buffer unchecked; if one
// fails, the samples are skipped.
void check_pattern(const capture::Image& img, uint32_t w, uint32_t h, const Rgb q[4], int tolerance) {
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    ASSERT_EQ(img.rgba.size(), static_cast<size_t>(w) * h * 4);
    // The first four samples are the quadrant centres, for example (480, 270) and (1440, 270) at
    // 1920x1080.
    expect_near(at(img, w / 4, h / 4), q[0], tolerance);
    expect_near(at(img, 3 * w / 4, h / 4), q[1], tolerance);
    expect_near(at(img, w / 4, 3 * h / 4), q[2], tolerance);
    expect_near(at(img, 3 * w / 4, 3 * h / 4), q[3], tolerance);
    // The corners of each quadrant and the column of the bottom half.
    expect_near(at(img, 0, 0), q[0], tolerance);
    // The pixels on both sides of a boundary are sampled, (959, 539) here and (960, 0) next at
    // 1920x1080, so an image shifted by one pixel fails.
    expect_near(at(img, w / 2 - 1, h / 2 - 1), q[0], tolerance);
    expect_near(at(img, w / 2, 0), q[1], tolerance);
    expect_near(at(img, w - 1, h - 1), q[3], tolerance);
    expect_near(at(img, 0, h - 1), q[2], tolerance);
    // The white pixel at x = 1 is checked together with its neighbours at x = 0 and x = 2, which
    // must keep the quadrant colour, so a shift to either side shows.
    expect_near(at(img, 1, h - 1), {255, 255, 255}, tolerance);
    expect_near(at(img, 2, h / 2), q[2], tolerance);
}

// The pure colours reveal swapped channels, and the last one has three different middle values, so
// mixed-up or scaled channels show there too.
const Rgb kQuadrants[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {51, 102, 153}};

// The fixture controls the environment the capture layer sees. Each test then points DISPLAY at a
// server of its own, or at none, and TearDown puts the earlier value back.
class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!process::find_in_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        // Settings of the surrounding session must not steer the capture, and a value left by an
        // earlier test in the same process must not either, such as the forced back end of the
        // first test.
        unsetenv("CORVANTA_CAPTURE_BACKEND");
        unsetenv("XDG_SESSION_TYPE");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("GDK_SCALE");
        // The value is copied into a string because the pointer from getenv may not survive the
        // later setenv calls.
        const char* d = std::getenv("DISPLAY");
        saved_display_ = d ? d : "";
    }
    void TearDown() override {
        // An empty string stands for "was not set", so the variable is removed rather than set to
        // an empty value.
        if (saved_display_.empty()) unsetenv("DISPLAY");
        else setenv("DISPLAY", saved_display_.c_str(), 1);
    }
    std::string saved_display_;
};

Expected<Json> run(std::span<const CommandEntry> table, const std::string& name, const Json& payload,
                   std::string& printed) {
    // Each call gets a fresh App, built before the capture of standard output begins, so that only
    // output from the command call lands in printed.
    App app(std::make_shared<AppConfig>());
    ::testing::internal::CaptureStdout();
    auto r = test_support::call_command(table, app, name, payload);
    // The capture is ended whether or not the command succeeded, because GoogleTest allows one
    // standard output capture at a time. Failing commands therefore fill printed too.
    printed = ::testing::internal::GetCapturedStdout();
    return r;
}

uint64_t now_seconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

TEST_F(X11Capture, FirstScreenComesBackPixelForPixel) {
    PrivateXvfb xvfb("1920x1080x24");
    ASSERT_FALSE(xvfb.display().empty());
    paint_quadrants(xvfb.display(), kQuadrants);
    setenv("DISPLAY", xvfb.display().c_str(), 1);

    // DISPLAY has to be set before this call, as the screens are looked up on the display it
    // names.
    auto screens = capture::list_screens();
    ASSERT_TRUE(screens) << screens.error();
    ASSERT_EQ(screens->size(), 1u);
    const auto& s = screens->front();
    EXPECT_EQ(s.x, 0);
    EXPECT_EQ(s.y, 0);
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.height, 1080u);

    auto image = capture::capture_screen(*screens, 0);
    ASSERT_TRUE(image) << image.error();
    // A 24-bit screen keeps all 8 bits of each channel, so no tolerance is allowed.
    check_pattern(*image, 1920, 1080, kQuadrants, 0);

    // Forcing the X11 back end gives the same.
    setenv("CORVANTA_CAPTURE_BACKEND", "x11", 1);
    auto forced = capture::capture_screen(*screens, 0);
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_EQ(forced->rgba, image->rgba);

    // The PNG of it decodes to the same pixels.
    auto png = capture::encode_png(*image);
    ASSERT_TRUE(png);
    auto decoded = capture::decode_png(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rgba, image->rgba);
}

TEST_F(X11Capture, ToolkitScaleGivesLogicalGeometryAndFullResolutionCaptures) {
    PrivateXvfb xvfb("1600x900x24");
    ASSERT_FALSE(xvfb.display().empty());
    paint_quadrants(xvfb.display(), kQuadrants);
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    // The scale is in force only while the screens are listed. The list keeps both sizes, 800x450
    // logical and 1600x900 device pixels, and the later capture must use the device size.
    setenv("GDK_SCALE", "2", 1);
    auto screens = capture::list_screens();
    unsetenv("GDK_SCALE");
    ASSERT_TRUE(screens) << screens.error();
    ASSERT_EQ(screens->size(), 1u);
    EXPECT_EQ((*screens)[0].width, 800u);
    EXPECT_EQ((*screens)[0].height, 450u);
    EXPECT_EQ((*screens)[0].device_width, 1600u);
    EXPECT_EQ((*screens)[0].device_height, 900u);
    auto image = capture::capture_screen(*screens, 0);
    ASSERT_TRUE(image) << image.error();
    check_pattern(*image, 1600, 900, kQuadrants, 0);
    // Values GTK would not take are ignored.
    for (const char* bad : {"0", "-2", "1.5", "x"}) {
        setenv("GDK_SCALE", bad, 1);
        auto plain = capture::list_screens();
        ASSERT_TRUE(plain);
        // Falling back to a scale of 1 leaves the logical width at the full 1600.
        EXPECT_EQ((*plain)[0].width, 1600u) << bad;
    }
    unsetenv("GDK_SCALE");
}

TEST_F(X11Capture, SixteenBitScreensConvert) {
    PrivateXvfb xvfb("640x480x16");
    ASSERT_FALSE(xvfb.display().empty());
    // Painting already drops the low bits: 255 keeps 31 of 31 in a 5-bit channel, which widens
    // back to 248 by shifting or 255 by scaling. Either lies within the tolerance of 8 used below.
    paint_quadrants(xvfb.display(), kQuadrants);
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto screens = capture::list_screens();
    ASSERT_TRUE(screens) << screens.error();
    auto image = capture::capture_screen(*screens, 0);
    ASSERT_TRUE(image) << image.error();
    // 5 and 6 bits per channel: within one step of the painted colour.
    check_pattern(*image, 640, 480, kQuadrants, 8);
}

TEST_F(X11Capture, CommandsReturnThePngTheirWay) {
    PrivateXvfb xvfb("800x600x24");
    ASSERT_FALSE(xvfb.display().empty());
    paint_quadrants(xvfb.display(), kQuadrants);
    setenv("DISPLAY", xvfb.display().c_str(), 1);

    std::string printed;
    // The two clock readings bracket the call. All are whole seconds, so the timestamp may equal
    // either bound.
    uint64_t before = now_seconds();
    auto shot = run(screenshot_commands(), "capture_screenshot", Json::object(), printed);
    uint64_t after = now_seconds();
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(printed, "[Screenshot] Capturing screenshot\n[Screenshot] ✅ Captured: 800x600\n");
    std::vector<std::string> keys;
    for (auto it = shot->begin(); it != shot->end(); ++it) keys.push_back(it.key());
    // The keys are compared in iteration order, and this order is not alphabetical, so the JSON
    // object must keep the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"data", "width", "height", "timestamp", "format"}));
    EXPECT_EQ((*shot)["width"], 800);
    EXPECT_EQ((*shot)["height"], 600);
    EXPECT_EQ((*shot)["format"], "png");
    uint64_t ts = (*shot)["timestamp"].get<uint64_t>();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    // This command returns the PNG as a JSON array of byte values, unlike the meeting command
    // below, which returns base64 text.
    auto png = (*shot)["data"].get<std::vector<uint8_t>>();
    auto decoded = capture::decode_png(png);
    ASSERT_TRUE(decoded) << decoded.error();
    check_pattern(*decoded, 800, 600, kQuadrants, 0);

    Json window = Json::object();
    // The identifier matches no window, yet the command succeeds: it appears in the printed line,
    // and the image is that of the whole screen.
    window["windowId"] = "no-such-window";
    auto win = run(screenshot_commands(), "capture_window", window, printed);
    ASSERT_TRUE(win) << win.error();
    EXPECT_EQ(printed,
              "[Screenshot] Window capture requested for: no-such-window\n[Screenshot] Capturing screenshot\n"
              "[Screenshot] ✅ Captured: 800x600\n");
    // Only the image data is compared, since the timestamps of the two calls may differ.
    EXPECT_EQ((*win)["data"], (*shot)["data"]);
    auto missing = run(screenshot_commands(), "capture_window", Json::object(), printed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `windowId` for command `capture_window`: command capture_window missing required key windowId");
    // Nothing is printed because the missing argument is refused before the command prints its
    // first line.
    EXPECT_EQ(printed, "");

    auto b64 = run(meeting_commands(), "meeting_capture_screenshot", Json::object(), printed);
    ASSERT_TRUE(b64) << b64.error();
    std::string text = b64->get<std::string>();
    EXPECT_EQ(text.size() % 4, 0u);
    // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes would give 4 * ((10 +
    // 2) / 3) = 16. The printed size is this text length, not the size of the PNG.
    EXPECT_EQ(text.size(), 4 * ((png.size() + 2) / 3));
    EXPECT_EQ(printed, "Screenshot captured, size: " + std::to_string(text.size()) + " bytes\n");
    auto raw = base64_decode(text);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, png);  // the same screen, the same encoder: the same file
}

TEST_F(X11Capture, CommandFailuresCarryTheLayerText) {
    // No server is expected at this number, so opening the display fails and both commands must
    // pass on the same error text.
    setenv("DISPLAY", ":9999", 1);
    std::string printed;
    auto shot = run(screenshot_commands(), "capture_screenshot", Json::object(), printed);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), "Failed to get screens: cannot open X display \":9999\"");
    // The opening line is printed before the capture is tried, so it appears even on failure,
    // without the line that reports success.
    EXPECT_EQ(printed, "[Screenshot] Capturing screenshot\n");
    auto b64 = run(meeting_commands(), "meeting_capture_screenshot", Json::object(), printed);
    ASSERT_FALSE(b64);
    EXPECT_EQ(b64.error(), "Failed to get screens: cannot open X display \":9999\"");
    // The meeting command prints only after a successful capture, so a failure leaves the output
    // empty.
    EXPECT_EQ(printed, "");
}
