// wlroots screen copy against a real headless sway with two outputs of known colours: the
// screen list from the outputs, the copy of each, a scaled output, rotated and mirrored outputs
// against grim, and the commands and the overlay placement on top of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/capture.hpp"
#include "capture/pixels.hpp"
#include "capture/png.hpp"
#include "capture_support.hpp"
#include "meeting_support.hpp"
#include "util/process.hpp"

using namespace corvanta;
using capture_test::HeadlessSway;

namespace {

// The second output starts at x 1280, where the first one ends, so the two lie side by side
// without overlap. The colour #336699 is 51, 102, 153 in decimal, which is how the tests compare
// it.
const char* kTwoOutputs =
    "output HEADLESS-1 resolution 1280x720 position 0 0 bg #336699 solid_color\n"
    "output HEADLESS-2 resolution 800x600 position 1280 0 bg #ff0000 solid_color\n";

struct Rgb {
    uint8_t r, g, b;
};

// True when the image holds exactly this colour at full opacity throughout. The match has no
// tolerance, so a half-drawn frame or a copy with another alpha fails.
bool solid(const capture::Image& img, Rgb c) {
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        if (img.rgba[i] != c.r || img.rgba[i + 1] != c.g || img.rgba[i + 2] != c.b || img.rgba[i + 3] != 255) return false;
    }
    // An image without pixels passes the loop untouched; it must not count as painted.
    return !img.rgba.empty();
}

// The background is drawn by a client of the compositor shortly after start: captures are
// retried until it shows (or a few seconds pass).
Expected<capture::Image> capture_when_painted(const std::vector<capture::Screen>& screens, size_t index, Rgb c) {
    // Only a placeholder: the first pass of the loop overwrites it.
    Expected<capture::Image> img = err("not tried");
    for (int i = 0; i < 50; ++i) {
        img = capture::capture_screen(screens, index);
        if (img && solid(*img, c)) return img;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After 50 tries, about five seconds of sleep plus the time of the captures, the last result
    // is returned as it is. It may be an error or an image of the wrong colour, so callers check
    // the colour again where it matters.
    return img;
}

// Gives a test an environment without any display settings and puts the old one back afterwards.
// The tests create their HeadlessSway as a local, so it is stopped before TearDown restores the
// variables.
class WlrootsCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run. TearDown still does, but
        // with saved_ empty it changes nothing.
        if (!process::find_in_path("sway") || !process::find_in_path("swaybg")) GTEST_SKIP() << "sway is not installed";
        if (::geteuid() == 0 && !process::find_in_path("setpriv")) GTEST_SKIP() << "setpriv is needed to leave root";
        // Cleared so that the desktop session the tests are started from cannot be captured by
        // mistake. Later, use() sets the first two for the test's own sway.
        for (const char* v : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DISPLAY", "XDG_SESSION_TYPE", "CORVANTA_CAPTURE_BACKEND"}) {
            const char* value = std::getenv(v);
            // The value is copied before unsetenv, after which the pointer from getenv may no
            // longer be valid. An absent variable is kept as nullopt, apart from one that is set
            // but empty, because TearDown has to remove the former and set the latter.
            saved_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(v);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(WlrootsCapture, OutputsAreListedAndCopied) {
    HeadlessSway sway(kTwoOutputs);
    ASSERT_TRUE(sway.running());
    sway.use();

    auto screens = capture::list_screens();
    ASSERT_TRUE(screens) << screens.error();
    ASSERT_EQ(screens->size(), 2u);
    EXPECT_EQ((*screens)[0].name, "HEADLESS-1");
    EXPECT_EQ((*screens)[0].x, 0);
    EXPECT_EQ((*screens)[0].y, 0);
    EXPECT_EQ((*screens)[0].width, 1280u);
    EXPECT_EQ((*screens)[0].height, 720u);
    EXPECT_EQ((*screens)[1].name, "HEADLESS-2");
    EXPECT_EQ((*screens)[1].x, 1280);
    EXPECT_EQ((*screens)[1].width, 800u);
    EXPECT_EQ((*screens)[1].height, 600u);

    // The sizes above come from the outputs alone and hold before anything is drawn; the pixels do
    // not, hence the retries here.
    auto first = capture_when_painted(*screens, 0, {51, 102, 153});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->width, 1280u);
    EXPECT_EQ(first->height, 720u);
    EXPECT_TRUE(solid(*first, {51, 102, 153}));

    auto second = capture_when_painted(*screens, 1, {255, 0, 0});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->width, 800u);
    EXPECT_EQ(second->height, 600u);
    EXPECT_TRUE(solid(*second, {255, 0, 0}));

    // Forcing the back end gives the same image.
    setenv("CORVANTA_CAPTURE_BACKEND", "wlroots", 1);
    // One capture is enough here: the background was already seen painted, and a solid colour
    // stays the same between two copies, so the bytes can be compared directly.
    auto forced = capture::capture_screen(*screens, 0);
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_EQ(forced->rgba, first->rgba);
}

// A screen is listed in logical size but copied in real pixels. With scale 2, 1280x720 is listed
// as 640x360 while the image stays 1280x720. The second output sits at x 640 for the same reason:
// that is the logical right edge of the first.
TEST_F(WlrootsCapture, ScaledOutputIsCopiedAtFullResolution) {
    HeadlessSway sway(
        "output HEADLESS-1 resolution 1280x720 position 0 0 scale 2 bg #336699 solid_color\n"
        "output HEADLESS-2 resolution 800x600 position 640 0 bg #ff0000 solid_color\n");
    ASSERT_TRUE(sway.running());
    sway.use();
    auto screens = capture::list_screens();
    ASSERT_TRUE(screens) << screens.error();
    ASSERT_EQ(screens->size(), 2u);
    EXPECT_EQ((*screens)[0].width, 640u);
    EXPECT_EQ((*screens)[0].height, 360u);
    auto img = capture_when_painted(*screens, 0, {51, 102, 153});
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 1280u);
    EXPECT_EQ(img->height, 720u);
}

TEST_F(WlrootsCapture, CommandsAndOverlayPlacementUseTheFirstOutput) {
    HeadlessSway sway(kTwoOutputs);
    ASSERT_TRUE(sway.running());
    sway.use();
    auto screens = capture::list_screens();
    ASSERT_TRUE(screens) << screens.error();
    // The command below is called a single time and its picture must be solid, so the background
    // has to be there before it.
    ASSERT_TRUE(capture_when_painted(*screens, 0, {51, 102, 153}));

    // The fixture is used as a plain object inside another test. TestBody needs a body for the
    // type to be instantiable, and the using lines make the inherited names reachable from
    // outside. The test framework does not run SetUp or TearDown for an object made this way.
    struct Fixture : meeting_test::MeetingFixture {
        void TestBody() override {}
        using MeetingFixture::call;
        using MeetingFixture::printed_;
        using MeetingFixture::status;
    } f;
    auto shot = f.call("capture_screenshot");
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(f.printed_, "[Screenshot] Capturing screenshot\n[Screenshot] ✅ Captured: 1280x720\n");
    auto png = capture::decode_png((*shot)["data"].get<std::vector<uint8_t>>());
    ASSERT_TRUE(png);
    EXPECT_TRUE(solid(*png, {51, 102, 153}));

    ASSERT_TRUE(f.call("meeting_create_overlay"));
    // The overlay ends at x 910 + 320 = 1230, 50 pixels short of the right edge of the 1280 wide
    // first output. Placement over the whole 2080 pixel desktop would give another x.
    EXPECT_EQ(f.status().find(R"("overlay_position":{"x":910,"y":80,"width":320,"height":180})") != std::string::npos,
              true)
        << f.status();
}

namespace {

// A background whose four quadrants differ and whose left and right halves are not mirror
// images, so that any turn or mirror of the copy shows.
std::filesystem::path write_quadrant_picture(const std::filesystem::path& dir, uint32_t w, uint32_t h) {
    capture::Image img;
    img.width = w;
    img.height = h;
    img.rgba.resize(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Rows are packed without padding, four bytes a pixel. The cast makes the index
            // arithmetic size_t instead of 32 bits.
            uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
            bool right = x >= w / 2, bottom = y >= h / 2;
            p[0] = right ? 220 : 20;
            p[1] = bottom ? 200 : 40;
            p[2] = right != bottom ? 180 : 60;
            p[3] = 255;
        }
    }
    auto png = capture::encode_png(img);
    std::filesystem::path file = dir / "quadrants.png";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // It is made readable for everyone next because sway may run as another user.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                static_cast<std::streamsize>(png->size()));
    ::chmod(file.c_str(), 0644);
    return file;
}

// grim's picture of one output, or an error with grim's own output.
Expected<capture::Image> grim_output(const std::string& output) {
    process::RunOptions options;
    options.timeout = std::chrono::seconds(20);
    // The last argument sends the PNG to standard output, so stdout_text holds binary data. It is
    // decoded by pointer and size, and zero bytes inside it do no harm.
    auto run = process::run({"grim", "-t", "png", "-o", output, "-"}, options);
    if (!run) return err(run.error());
    if (!run->status.success()) return err("grim failed: " + run->stderr_text);
    return capture::decode_png(std::span(reinterpret_cast<const uint8_t*>(run->stdout_text.data()),
                                         run->stdout_text.size()));
}

}  // namespace

TEST_F(WlrootsCapture, TransformedOutputsAreCopiedAsSeenAndEqualGrim) {
    if (!process::find_in_path("grim")) GTEST_SKIP() << "grim is not installed";
    // The picture must exist before the sway whose configuration names it, so it cannot live in
    // that sway's own directory. mkdtemp creates a directory only its owner can enter; the mode is
    // widened for a sway running as "nobody".
    char tmpl[] = "/tmp/capture-picture-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    std::filesystem::path dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    struct Case {
        const char* transform;
        // A quarter turn swaps the sides: the 1280x720 mode is seen as 720x1280 with "90", "270"
        // and "flipped-90", and keeps its shape with "180".
        uint32_t width, height;  // as seen
    };
    for (const Case& c : {Case{"90", 720, 1280}, Case{"180", 1280, 720}, Case{"270", 720, 1280},
                          Case{"flipped-90", 720, 1280}}) {
        SCOPED_TRACE(c.transform);
        auto picture = write_quadrant_picture(dir, c.width, c.height);
        // Each case gets a fresh compositor, stopped at the end of the pass. The picture already
        // has the size of the output as seen, so "stretch" maps it pixel for pixel and no scaling
        // blurs the quadrant edges.
        HeadlessSway sway(std::string("output HEADLESS-1 resolution 1280x720 position 0 0 transform ") + c.transform +
                              " bg " + picture.string() + " stretch\n",
                          1);
        ASSERT_TRUE(sway.running());
        sway.use();
        auto screens = capture::list_screens();
        ASSERT_TRUE(screens) << screens.error();
        ASSERT_EQ(screens->size(), 1u);
        EXPECT_EQ((*screens)[0].width, c.width);
        EXPECT_EQ((*screens)[0].height, c.height);

        // The top-left quadrant of the picture is where the user sees it once the background shows.
        Expected<capture::Image> img = err("not tried");
        for (int i = 0; i < 50; ++i) {
            img = capture::capture_screen(*screens, 0);
            // The width and the buffer size are checked before the first pixel is read. When the
            // loop runs out, the checks below report what was captured last.
            if (img && img->width == c.width && img->rgba.size() >= 4 && img->rgba[0] == 20 && img->rgba[1] == 40 &&
                img->rgba[2] == 60)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(img) << img.error();
        ASSERT_EQ(img->width, c.width);
        ASSERT_EQ(img->height, c.height);
        // For 720x1280 this is (1279 * 720 + 719) * 4 = 3686396, four bytes before the end of the
        // 3686400 byte image. The sizes are asserted first because the offset is built from them.
        const uint8_t* bottom_right = img->rgba.data() + ((static_cast<size_t>(c.height) - 1) * c.width + c.width - 1) * 4;
        EXPECT_EQ(std::vector<uint8_t>(img->rgba.begin(), img->rgba.begin() + 3), (std::vector<uint8_t>{20, 40, 60}));
        EXPECT_EQ(std::vector<uint8_t>(bottom_right, bottom_right + 3), (std::vector<uint8_t>{220, 200, 60}));

        auto grim = grim_output("HEADLESS-1");
        ASSERT_TRUE(grim) << grim.error();
        EXPECT_EQ(grim->width, img->width);
        EXPECT_EQ(grim->height, img->height);
        // The two corners tie the orientation to the known picture; this comparison covers the
        // remaining pixels, alpha included.
        EXPECT_TRUE(grim->rgba == img->rgba);
    }
    std::filesystem::remove_all(dir);
}
