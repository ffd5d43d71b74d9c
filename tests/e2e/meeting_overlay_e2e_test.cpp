// The meeting overlay in the real host under the test display (with its window manager): the
// window as built (geometry, hints, title, depth, focus), the moves in the window and in the
// status, hide and show, and "insights-update" reaching both the main page and the overlay.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "capture/capture.hpp"
#include "tests/e2e/host_test.hpp"

namespace corvanta::e2e {
namespace {

// Each test here starts a host, drives the overlay through commands invoked from the main page,
// and compares two independent views of the result: the status record the host returns and what
// the X server reports for the window. Command replies come back through the fixture server, while
// geometry, map state and hints come from command-line X tools run by the test process. Window
// changes can lag behind a command's reply, so the tests poll for them until a time-out. The steps
// within a test build on one another, since later expectations assume the position and visibility
// left by earlier ones.
struct XGeometry {
    int x = 0, y = 0, width = 0, height = 0, depth = 0;
    std::string map_state;
};

XGeometry x_geometry(const std::string& window) {
    std::string info = run_tool({"xwininfo", "-id", window});
    XGeometry g;
    // Takes the integer after the first "label:" in the tool's text. A missing label yields
    // -99999, which equals no expected coordinate or size, so a poll made while the tool prints
    // nothing useful simply fails and is retried instead of throwing.
    auto number = [&](const char* label) {
        std::smatch m;
        std::regex re(std::string(label) + R"(:\s+(-?\d+))");
        return std::regex_search(info, m, re) ? std::stoi(m[1]) : -99999;
    };
    g.x = number("Absolute upper-left X");
    g.y = number("Absolute upper-left Y");
    g.width = number("Width");
    g.height = number("Height");
    g.depth = number("Depth");
    std::smatch m;
    // Without a match the state stays empty, which equals neither "IsViewable" nor "IsUnMapped".
    if (std::regex_search(info, m, std::regex(R"(Map State:\s+(\w+))"))) g.map_state = m[1];
    return g;
}

std::string xprop(const std::string& window, const std::string& property) {
    return run_tool({"xprop", "-id", window, property});
}

class MeetingOverlayE2E : public HostTest {
protected:
    Json status() {
        auto s = invoke("get_meeting_status");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        // After a failure the caller still gets whatever value came back.
        EXPECT_TRUE(s.ok) << s.error;
        return s.value;
    }

    // The overlay's expected top-left corner: 370 from the right edge of the first screen.
    static std::pair<int, int> expected_corner() {
        auto screens = capture::list_screens();
        // The fallback is the corner for a 1920-wide screen at the origin: 1920 - 370 = 1550. With
        // an overlay 320 wide, that leaves 50 pixels free at the right edge.
        if (!screens || screens->empty()) return {1550, 80};
        const auto& s = screens->front();
        return {s.x + static_cast<int>(s.width) - 370, s.y + 80};
    }
};

TEST_F(MeetingOverlayE2E, OverlayIsBuiltMovedHiddenAndShown) {
    start();
    // Before any create: the failures, and a status left alone.
    Json fresh = status();
    // Only the value is compared, and it holds a rejection's value as well as a returned one, so
    // these lines do not tell which of the two happened.
    EXPECT_EQ(invoke("meeting_show_overlay").value, "Overlay window not found");
    EXPECT_EQ(invoke("meeting_hide_overlay").value, "Overlay window not found");
    EXPECT_EQ(invoke("meeting_forward_insights", "{insights: [1]}").value, "Overlay window not found");
    // Unlike the checks above, this one requires the call to resolve: the failure is reported
    // inside the returned object, with success false.
    auto early_move = invoke("meeting_move_overlay_up");
    ASSERT_TRUE(early_move.ok) << early_move.error;
    EXPECT_EQ(early_move.value.dump(), R"({"error":"Meeting window manager not available","success":false})");
    EXPECT_EQ(status(), fresh);

    auto created = invoke("meeting_create_overlay");
    ASSERT_TRUE(created.ok) << created.error << created.value.dump();
    EXPECT_EQ(created.value.dump(), R"({"success":true})");
    ASSERT_TRUE(server.wait_ready("meeting-overlay")) << "the overlay page did not load";
    // Searching for both lines as one string also proves their order and that nothing was printed
    // between them.
    EXPECT_NE(host->stdout_text().find("✅ IPC HANDLER: meeting:create-overlay called\n✅ Meeting overlay window created\n"),
              std::string::npos)
        << host->stdout_text();

    std::string window = host->x_window("Meeting Overlay");
    ASSERT_FALSE(window.empty()) << "no X window titled Meeting Overlay";
    auto [x, y] = expected_corner();
    // Declared outside the poll so that the last reading serves both the failure message and the
    // size, depth and map state checks below.
    XGeometry g;
    EXPECT_TRUE(eventually([&] {
        g = x_geometry(window);
        return g.x == x && g.y == y;
    })) << g.x << "," << g.y << " instead of " << x << "," << y;
    EXPECT_EQ(g.width, 320);
    EXPECT_EQ(g.height, 180);
    EXPECT_EQ(g.depth, 32);  // a visual with alpha: the window can be transparent
    EXPECT_EQ(g.map_state, "IsViewable");

    std::string state = xprop(window, "_NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
    // In the flags field the decorations bit has the value 2, so the last hex digit must be one of
    // 2, 3, 6, 7, a, b, e or f: 0x2 passes, 0x1 does not. The third field must then be 0x0.
    std::string motif = xprop(window, "_MOTIF_WM_HINTS");
    // flags, functions, decorations: the decorations flag set and no decorations.
    EXPECT_TRUE(std::regex_search(motif, std::regex(R"(=\s*0x[0-9a-f]*[2367abef],\s*0x[0-9a-f]+,\s*0x0\b)")))
        << motif;
    EXPECT_NE(xprop(window, "WM_NAME").find("\"Meeting Overlay\""), std::string::npos);
    // Not focused at creation.
    std::string focused = run_tool({"xdotool", "getwindowfocus"});
    EXPECT_EQ(focused.find(window), std::string::npos) << "focus on " << focused;

    Json s = status();
    EXPECT_EQ(s["overlay_visible"], true);
    // Parsing the expected text and dumping it again puts both sides through the same serialiser,
    // so key order and spacing cannot cause a mismatch.
    EXPECT_EQ(s["overlay_position"].dump(),
              Json::parse("{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"width\":320,\"height\":180}")
                  .dump());

    // Moves: 10 pixels in the window and in the record.
    auto up = invoke("meeting_move_overlay_up");
    ASSERT_TRUE(up.ok) << up.error;
    EXPECT_EQ(up.value.dump(), R"({"success":true})");
    EXPECT_TRUE(eventually([&] { return x_geometry(window).y == y - 10; })) << x_geometry(window).y;
    EXPECT_EQ(status()["overlay_position"]["y"], y - 10);
    ASSERT_TRUE(invoke("meeting_move_overlay_left").ok);
    // Waiting for the left move to show matters: the check after the right move expects the
    // starting x, which a window that never moved would also satisfy.
    EXPECT_TRUE(eventually([&] { return x_geometry(window).x == x - 10; })) << x_geometry(window).x;
    ASSERT_TRUE(invoke("meeting_move_overlay_right").ok);
    EXPECT_TRUE(eventually([&] { return x_geometry(window).x == x; })) << x_geometry(window).x;
    ASSERT_TRUE(invoke("meeting_move_overlay_down").ok);
    EXPECT_TRUE(eventually([&] { return x_geometry(window).y == y; })) << x_geometry(window).y;
    EXPECT_EQ(status()["overlay_position"]["x"], x);
    EXPECT_EQ(status()["overlay_position"]["y"], y);

    // Hide, a second create that changes nothing, show.
    ASSERT_TRUE(invoke("meeting_hide_overlay").ok);
    // The same window id is queried again, so this shows that hiding unmaps the window and keeps
    // it in existence.
    EXPECT_TRUE(eventually([&] { return x_geometry(window).map_state == "IsUnMapped"; }));
    EXPECT_EQ(status()["overlay_visible"], false);
    auto again = invoke("meeting_create_overlay");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value.dump(), R"({"message":"Overlay already exists","success":true})");
    // A fixed pause, because the state must stay as it is: a poll would succeed on its first look,
    // before a wrongly shown window had time to appear.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(x_geometry(window).map_state, "IsUnMapped");
    EXPECT_EQ(status()["overlay_visible"], false);
    ASSERT_TRUE(invoke("meeting_show_overlay").ok);
    EXPECT_TRUE(eventually([&] { return x_geometry(window).map_state == "IsViewable"; }));
    EXPECT_EQ(status()["overlay_visible"], true);
}

TEST_F(MeetingOverlayE2E, InsightsReachTheMainPageAndTheOverlay) {
    start();
    ASSERT_TRUE(invoke("meeting_create_overlay").ok);
    ASSERT_TRUE(server.wait_ready("meeting-overlay")) << "the overlay page did not load";
    ASSERT_TRUE(server.page_has_api("meeting-overlay")) << "the overlay page has no page API";
    for (const char* page : {"main", "meeting-overlay"}) {
        // Both pages must be listening before the first forward, since only events listened to
        // through the harness are posted back.
        auto listening = server.eval(page, "await harness.listen('insights-update'); return true;");
        ASSERT_TRUE(listening.ok) << page << ": " << listening.error << listening.value.dump();
    }
    // Each text is used twice, spliced into the script as a JavaScript literal and parsed as the
    // expected JSON, so it must be valid as both. An array, a string and null cover differently
    // shaped payloads.
    const char* payloads[] = {R"([{"title":"Decision","importance":"high"},{"title":"Follow-up"}])", R"("plain text")",
                              "null"};
    for (const char* p : payloads) {
        SCOPED_TRACE(p);
        Json expected = Json::parse(p);
        auto forwarded = invoke("meeting_forward_insights", std::string("{insights: ") + p + "}");
        ASSERT_TRUE(forwarded.ok) << forwarded.error << forwarded.value.dump();
        EXPECT_EQ(forwarded.value.dump(), R"({"success":true})");
        for (const char* page : {"main", "meeting-overlay"}) {
            auto event = server.wait_event(page, "insights-update", 10s,
                                           [&](const Json& payload) { return payload == expected; });
            EXPECT_TRUE(event) << page << " did not receive " << p;
        }
    }
    // Each page received each payload once, in order.
    for (const char* page : {"main", "meeting-overlay"}) {
        // This list also includes events already taken by the waits above, so a payload delivered
        // twice would raise the count.
        auto all = server.events(page, "insights-update");
        // Must stop the test on a mismatch, because the loop below indexes the payloads by the
        // event count.
        ASSERT_EQ(all.size(), std::size(payloads)) << page;
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].payload, Json::parse(payloads[i])) << page;
    }
}

TEST_F(MeetingOverlayE2E, MovesAreTenDevicePixelsAtScaleTwo) {
    start({"GDK_SCALE=2"});
    ASSERT_TRUE(invoke("meeting_create_overlay").ok);
    std::string window = host->x_window("Meeting Overlay");
    ASSERT_FALSE(window.empty());
    // The logical position is doubled on the device, and the size with it.
    auto screens = capture::list_screens();
    ASSERT_TRUE(screens && !screens->empty());
    // The listed width is in device pixels, so it is halved first. At 1920 wide: 960 - 370 = 590
    // logical, expected at 1180 on the device, with y at 2 * 80 = 160.
    int logical_x = static_cast<int>(screens->front().width) / 2 - 370;
    XGeometry g;
    EXPECT_TRUE(eventually([&] {
        g = x_geometry(window);
        return g.x == 2 * logical_x && g.y == 160;
    })) << g.x << "," << g.y;
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 360);
    ASSERT_TRUE(invoke("meeting_move_overlay_up").ok);
    // 160 - 10 = 150; a move of ten logical units would have ended at 140.
    EXPECT_TRUE(eventually([&] { return x_geometry(window).y == 150; })) << x_geometry(window).y;
    // The record moves by the same number, in its own units.
    EXPECT_EQ(status()["overlay_position"]["y"], 70);
}

TEST_F(MeetingOverlayE2E, WithoutAScreenListTheFallbackWidthIsUsed) {
    // A forced back end that cannot list anything here: the 1920 fallback gives 1550.
    start({"CORVANTA_CAPTURE_BACKEND=wlroots", "WAYLAND_DISPLAY="});
    ASSERT_TRUE(invoke("meeting_create_overlay").ok);
    // A literal is used instead of expected_corner(), which lists screens in the test process,
    // where the host's extra environment entries do not apply.
    EXPECT_EQ(status()["overlay_position"]["x"], 1550);
    std::string window = host->x_window("Meeting Overlay");
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(eventually([&] { return x_geometry(window).x == 1550; })) << x_geometry(window).x;
}

}  // namespace
}  // namespace corvanta::e2e
