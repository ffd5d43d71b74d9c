// The GNOME Shell and portal back ends against fake services on a private session bus: the
// crop to the first screen, the file handling, the answers that must fail, and the fall-through
// from GNOME Shell to the portal.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "capture/capture.hpp"
#include "capture/png.hpp"
#include "tests/fakes/gnome_shell_fake.hpp"
#include "tests/fakes/portal_fake.hpp"
#include "tests/support/private_bus.hpp"
#include "util/process.hpp"

using namespace corvanta;
using capture_fakes::FakeGnomeShell;
using capture_fakes::FakePortal;
namespace fs = std::filesystem;

namespace {

struct Rgb {
    uint8_t r, g, b;
};
// The three channels differ from one another and from kSecond, so swapped channels or a crop from
// the wrong screen show up as a wrong colour.
constexpr Rgb kFirst{51, 102, 153};
constexpr Rgb kSecond{255, 0, 0};

// The desktop of two screens side by side (1280x720 and 800x600) at `scale` pixels per point.
std::vector<uint8_t> desktop_png(uint32_t scale, Rgb first = kFirst) {
    capture::Image img;
    // 2080 is 1280 + 800 and 720 is the taller of the two screens, so scale 2 gives a 4160x1440
    // image.
    img.width = 2080 * scale;
    img.height = 720 * scale;
    img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) {
            // Everything right of the first screen is kSecond, including the 120 * scale rows
            // below the shorter second screen. A crop of that screen that is too tall therefore
            // fails on its size, not on its colour.
            Rgb c = x < 1280 * scale ? first : kSecond;
            uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    }
    return *capture::encode_png(img);
}

// Positions and sizes are in points and do not change with the scale given to desktop_png; the
// ratio of image to layout has to be worked out by the capture code.
const std::vector<capture::Screen> kLayout = {{"HEADLESS-1", 0, 0, 1280, 720, false},
                                              {"HEADLESS-2", 1280, 0, 800, 600, false}};

// The size checks are fatal because the pixel reads below index by w and h. A fatal failure leaves
// just this helper, so the calling test carries on after it.
void expect_solid(const capture::Image& img, uint32_t w, uint32_t h, Rgb c) {
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    // Corners catch crops that are off by one: a 1280-wide crop starting at x = 1 would end on
    // column 1280, which is already kSecond.
    for (auto [x, y] : {std::pair{0u, 0u}, {w - 1, 0u}, {0u, h - 1}, {w - 1, h - 1}, {w / 2, h / 2}}) {
        const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
        EXPECT_EQ(p[0], c.r) << x << "," << y;
        EXPECT_EQ(p[1], c.g) << x << "," << y;
        EXPECT_EQ(p[2], c.b) << x << "," << y;
        EXPECT_EQ(p[3], 255);
    }
}

// Opening truncates, so a name can be written again, and the stream closes on return, so the bytes
// are in the file before its URI is handed out.
void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class DesktopServices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!process::find_in_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
        bus_ = std::make_unique<test_support::PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << "the test bus did not start";
        bus_->up();  // sets DBUS_SESSION_BUS_ADDRESS for this process
        char tmpl[] = "/tmp/capture-dbus-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("DISPLAY");
        unsetenv("CORVANTA_PORTAL_TIMEOUT_MS");
        setenv("CORVANTA_CAPTURE_BACKEND", "portal", 1);
    }
    void TearDown() override {
        gnome_.stop();
        portal_.stop();
        bus_.reset();
        unsetenv("CORVANTA_CAPTURE_BACKEND");
        unsetenv("XDG_SESSION_TYPE");
        unsetenv("XDG_CURRENT_DESKTOP");
        unsetenv("XDG_RUNTIME_DIR");
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // A portal file holding `bytes`, and its URI.
    std::string portal_file(const std::string& name, const std::vector<uint8_t>& bytes) {
        write_bytes(dir_ / name, bytes);
        return "file://" + (dir_ / name).string();
    }

    std::unique_ptr<test_support::PrivateBus> bus_;
    fs::path dir_;
    FakePortal portal_;
    FakeGnomeShell gnome_;
};

}  // namespace

TEST_F(DesktopServices, PortalImageIsCroppedToTheFirstScreenAndItsFileRemoved) {
    ASSERT_TRUE(portal_.start());
    for (uint32_t scale : {1u, 2u}) {
        SCOPED_TRACE(scale);
        // The file is written anew in each pass because a successful capture removes it.
        std::string uri = portal_file("out.png", desktop_png(scale));
        portal_.set(FakePortal::answering(uri));
        auto img = capture::capture_screen(kLayout, 0);
        ASSERT_TRUE(img) << img.error();
        // At scale 2 the image is 4160 pixels wide for a layout of 2080 points, so the 1280x720
        // screen comes out as 2560x1440.
        expect_solid(*img, 1280 * scale, 720 * scale, kFirst);
        EXPECT_FALSE(fs::exists(dir_ / "out.png"));
    }
    // The second screen, for good measure.
    portal_.set(FakePortal::answering(portal_file("out.png", desktop_png(1))));
    auto second = capture::capture_screen(kLayout, 1);
    ASSERT_TRUE(second) << second.error();
    expect_solid(*second, 800, 600, kSecond);

    auto seen = portal_.seen();
    // Two passes of the loop plus the second screen make three requests. The check is fatal
    // because the entries are indexed below.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].parent_window, "");
    // Comparing with a filled optional keeps an empty one from passing as false.
    EXPECT_EQ(seen[0].interactive, std::optional<bool>(false));
    EXPECT_FALSE(seen[0].handle_token.empty());
    // The token is part of the request path, so a reused one would let a late answer to one
    // request be taken for the answer to the next.
    EXPECT_NE(seen[0].handle_token, seen[1].handle_token);
}

TEST_F(DesktopServices, PortalAnswerTimings) {
    ASSERT_TRUE(portal_.start());
    struct Case {
        const char* name;
        FakePortal::Reply reply;
        // When true, the answer is sent ahead of the method reply, so a client that starts
        // listening after the reply would miss it.
        bool before;
    };
    // In the second case the answer comes on a path other than the one the client can work out
    // from its token, so it must also follow the handle in the reply.
    const Case cases[] = {
        {"answer before the method reply", FakePortal::Reply::Uri, true},
        {"answer on a request path of the portal's choosing", FakePortal::Reply::OtherHandle, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePortal::Behaviour b;
        b.reply = c.reply;
        b.uri = portal_file("out.png", desktop_png(1));
        b.answer_before_reply = c.before;
        portal_.set(b);
        auto img = capture::capture_screen(kLayout, 0);
        ASSERT_TRUE(img) << img.error();
        expect_solid(*img, 1280, 720, kFirst);
    }
}

TEST_F(DesktopServices, PortalFailures) {
    ASSERT_TRUE(portal_.start());
    fs::path victim = dir_ / "victim.png";
    // The link's target is a valid desktop image, so following the link would give a successful
    // capture and fail the test instead of passing unnoticed.
    write_bytes(victim, desktop_png(1));
    fs::create_symlink(victim, dir_ / "link.png");
    struct Case {
        const char* name;
        FakePortal::Behaviour behaviour;
        const char* error_part;
    };
    // The table is built before the loop, so text.png already exists when its case runs. Response
    // 1 is reported as a cancellation, while 2 is reported with its number.
    const Case cases[] = {
        {"cancelled", FakePortal::failing(1), "the screenshot request was cancelled"},
        {"other failure", FakePortal::failing(2), "the portal could not take the screenshot (response 2)"},
        {"no uri", FakePortal::answering(""), "the portal's answer carries no image URI"},
        {"missing file", FakePortal::answering("file://" + (dir_ / "gone.png").string()),
         "No such file or directory (os error 2)"},
        {"not a file URI", FakePortal::answering("https://example.com/out.png"), "not a file URI"},
        {"a link at the name", FakePortal::answering("file://" + (dir_ / "link.png").string()),
         "Too many levels of symbolic links (os error 40)"},
        {"not a PNG", FakePortal::answering(portal_file("text.png", {'h', 'i'})),
         "the portal's screenshot is not a PNG image: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal_.set(c.behaviour);
        auto img = capture::capture_screen(kLayout, 0);
        ASSERT_FALSE(img);
        EXPECT_NE(img.error().find(c.error_part), std::string::npos) << img.error();
    }
    // The link and its target are left alone; the unreadable PNG (a regular file) is removed.
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.png"));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_FALSE(fs::exists(dir_ / "text.png"));
}

TEST_F(DesktopServices, PortalSilenceTimesOutAndClosesTheRequest) {
    ASSERT_TRUE(portal_.start());
    // Replaces the default wait of 60000 ms, which would hold up the test for a minute.
    setenv("CORVANTA_PORTAL_TIMEOUT_MS", "300", 1);
    portal_.set(FakePortal::silent());
    auto img = capture::capture_screen(kLayout, 0);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), "the portal did not answer within 300 ms");
    // Giving up must also close the pending request. The count is read right after the capture
    // returns, so the close has to have arrived by then.
    EXPECT_EQ(portal_.closed(), 1);
}

TEST_F(DesktopServices, PortalAnswersFromOthersAreIgnored) {
    ASSERT_TRUE(portal_.start());
    fs::path victim = dir_ / "victim.png";
    // Green appears nowhere in the genuine image, so using the wrong file fails the colour check.
    write_bytes(victim, desktop_png(1, {0, 255, 0}));
    FakePortal::Behaviour b;
    b.uri = portal_file("out.png", desktop_png(1));
    b.spoof_uri = "file://" + victim.string();
    // The genuine answer is held back, so a client that takes the first answer from whatever
    // sender would pick the victim's URI.
    b.delay_ms = 150;
    portal_.set(b);
    auto img = capture::capture_screen(kLayout, 0);
    ASSERT_TRUE(img) << img.error();
    expect_solid(*img, 1280, 720, kFirst);
    // An accepted answer has its file removed after reading, so the victim's survival shows that
    // its URI was not acted on.
    EXPECT_TRUE(fs::exists(victim));
}

TEST_F(DesktopServices, NoPortalOnTheBus) {
    auto img = capture::capture_screen(kLayout, 0);
    ASSERT_FALSE(img);
    // rfind with position 0 is a prefix test; the text after the prefix is the bus error, whose
    // wording is left open.
    EXPECT_EQ(img.error().rfind("the desktop portal is not available: ", 0), 0u) << img.error();
}

TEST_F(DesktopServices, GnomeShellWritesIntoAPrivateDirectory) {
    ASSERT_TRUE(gnome_.start());
    // The portal runs as well, so that its empty request list at the end proves the chain stopped
    // at the first success.
    ASSERT_TRUE(portal_.start());
    setenv("CORVANTA_CAPTURE_BACKEND", "auto", 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    gnome_.set(FakeGnomeShell::Reply::Write, desktop_png(2));
    auto img = capture::capture_screen(kLayout, 0);
    ASSERT_TRUE(img) << img.error();
    expect_solid(*img, 2560, 1440, kFirst);
    auto seen = gnome_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].include_cursor);
    EXPECT_FALSE(seen[0].flash);
    fs::path file = seen[0].filename;
    // The file sits exactly one level below the runtime directory, inside a directory made for
    // this capture.
    EXPECT_EQ(file.parent_path().parent_path(), dir_ / "runtime");
    // The fake notes the mode during the call, since the directory no longer exists once the
    // capture has returned.
    EXPECT_EQ(seen[0].mode_of_dir, "700");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.parent_path()));
    EXPECT_TRUE(portal_.seen().empty());
}

TEST_F(DesktopServices, GnomeShellRefusalFallsThroughToThePortal) {
    ASSERT_TRUE(gnome_.start());
    ASSERT_TRUE(portal_.start());
    unsetenv("CORVANTA_CAPTURE_BACKEND");
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);  // the service's owner alone puts GNOME Shell in the chain

    gnome_.set(FakeGnomeShell::Reply::AccessDenied);
    portal_.set(FakePortal::answering(portal_file("out.png", desktop_png(1))));
    auto img = capture::capture_screen(kLayout, 0);
    ASSERT_TRUE(img) << img.error();
    expect_solid(*img, 1280, 720, kFirst);
    // One request each: the refusal is not retried. This is counted before the second half of the
    // test adds more requests.
    EXPECT_EQ(gnome_.seen().size(), 1u);
    EXPECT_EQ(portal_.seen().size(), 1u);

    // Both fail: every back end's reason, never an empty image.
    gnome_.set(FakeGnomeShell::Reply::Unsuccessful);
    portal_.set(FakePortal::failing(2));
    auto failed = capture::capture_screen(kLayout, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "gnome: GNOME Shell could not take the screenshot; portal: the portal could not take the screenshot "
              "(response 2)");
    gnome_.set(FakeGnomeShell::Reply::AccessDenied);
    // The portal still fails as set above, so the refusal text has to appear in front of the
    // portal's part of the message.
    failed = capture::capture_screen(kLayout, 0);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("gnome: GNOME Shell screenshot failed: org.freedesktop.DBus.Error.AccessDenied: "
                                  "Screenshot is not allowed; portal: "),
              std::string::npos)
        << failed.error();
}

TEST_F(DesktopServices, WithoutGnomeShellOnlyThePortalIsAsked) {
    ASSERT_TRUE(portal_.start());
    unsetenv("CORVANTA_CAPTURE_BACKEND");
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "sway", 1);
    portal_.set(FakePortal::failing(2));
    auto img = capture::capture_screen(kLayout, 0);
    ASSERT_FALSE(img);
    // With a single back end in the chain the error stands alone, without the "portal: " prefix
    // that a longer chain adds.
    EXPECT_EQ(img.error(), "the portal could not take the screenshot (response 2)");
    EXPECT_EQ(portal_.seen().size(), 1u);
}
