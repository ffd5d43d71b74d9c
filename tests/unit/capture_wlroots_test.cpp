// wlroots screen copy against a real headless sway with two outputs of known colours: the
// screen list from the outputs, the copy of each, a scaled output, and the commands and the
// overlay placement on top of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/capture.hpp"
#include "capture/png.hpp"
#include "capture_support.hpp"
#include "meeting_support.hpp"
#include "util/process.hpp"

using namespace corvanta;
using capture_test::HeadlessSway;

namespace {

// The tests each start their own HeadlessSway, point this process at it with use(), list the
// screens and compare copied pixels with the background colours of the sway configuration.
// running() is asserted before use(), because a compositor that did not come up leaves the socket
// name empty. SetUp clears the display variables before that and TearDown puts them back, since
// use() and the forced back end change the environment of the whole process. The expected 51, 102,
// 153 is #336699 in decimal.
const char* kTwoOutputs =
    "output HEADLESS-1 resolution 1280x720 position 0 0 bg #336699 solid_color\n"
    "output HEADLESS-2 resolution 800x600 position 1280 0 bg #ff0000 solid_color\n";

struct Rgb {
    uint8_t r, g, b;
};

// An empty image counts as not solid, since the loop would pass without comparing a pixel. The
// byte count must be a multiple of four, as the loop reads up to i + 3.
bool solid(const capture::Image& img, Rgb c) {
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        if (img.rgba[i] != c.r || img.rgba[i + 1] != c.g || img.rgba[i + 2] != c.b || img.rgba[i + 3] != 255) return false;
    }
    return !img.rgba.empty();
}

// The background is drawn by a client of the compositor shortly after start: captures are
// retried until it shows (or a few seconds pass).
Expected<capture::Image> capture_when_painted(const std::vector<capture::Screen>& screens, size_t index, Rgb c) {
    // The first pass overwrites this text, so callers never see it.
    Expected<capture::Image> img = err("not tried");
    for (int i = 0; i < 50; ++i) {
        img = capture::capture_screen(screens, index);
        if (img && solid(*img, c)) return img;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After 50 tries this is the last result, which can be an error or an image of another colour;
    // callers that need the colour check it themselves.
    return img;
}

class WlrootsCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // sway leaves drawing the background to swaybg, so without it the expected colours would
        // never show.
        if (!process::find_in_path("sway") || !process::find_in_path("swaybg")) GTEST_SKIP() << "sway is not installed";
        if (::geteuid() == 0 && !process::find_in_path("setpriv")) GTEST_SKIP() << "setpriv is needed to leave root";
        for (const char* v : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DISPLAY", "XDG_SESSION_TYPE", "CORVANTA_CAPTURE_BACKEND"}) {
            const char* value = std::getenv(v);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            // nullopt marks a variable that was unset, so TearDown removes it instead of setting
            // it to an empty string.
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
    // The background does not change, so two captures taken at different times can be compared
    // byte by byte.
    auto forced = capture::capture_screen(*screens, 0);
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_EQ(forced->rgba, first->rgba);
}

TEST_F(WlrootsCapture, ScaledOutputIsCopiedAtFullResolution) {
    HeadlessSway sway(
        "output HEADLESS-1 resolution 1280x720 position 0 0 scale 2 bg #336699 solid_color\n"
        "output HEADLESS-2 resolution 800x600 position 640 0 bg #ff0000 solid_color\n");
    ASSERT_TRUE(sway.running());
    sway.use();
    auto screens = capture::list_screens();
    ASSERT_TRUE(screens) << screens.error();
    ASSERT_EQ(screens->size(), 2u);
    // The list gives the logical size, 1280 / 2 by 720 / 2, while the copy below keeps all
    // 1280x720 pixels.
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
    // The command below is called once, without retries, so the background must be painted first.
    ASSERT_TRUE(capture_when_painted(*screens, 0, {51, 102, 153}));

    // The empty TestBody makes the class instantiable inside another test, and the using lines
    // make the members public. gtest does not call SetUp or TearDown on this object.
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
    // 910 + 320 leaves 50 pixels to the right edge of the 1280 wide output. The search is on text,
    // so key order and spacing count.
    EXPECT_EQ(f.status().find(R"("overlay_position":{"x":910,"y":80,"width":320,"height":180})") != std::string::npos,
              true)
        << f.status();
}
