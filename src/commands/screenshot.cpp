/*
 * Both commands end in capture_first_screen, which lists the screens, captures index 0, encodes
 * the pixels as PNG and returns them in a JSON object with size, time and format. A failed step
 * returns at once with its own error prefix, so a result object means that listing, capture and
 * encoding all succeeded.
 */
#include "commands/screenshot.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "capture/capture.hpp"
#include "capture/png.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"

namespace corvanta {

namespace {

uint64_t now_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which the unsigned cast would wrap to a huge
    // number, so it becomes 0.
    return secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count());
}

Expected<Json> capture_screenshot(Invocation&) { return capture_first_screen(); }

Expected<Json> capture_window(Invocation& inv) {
    CV_TRY(window_id, arg<std::string>(inv, "windowId"));
    log::print_line("[Screenshot] Window capture requested for: " + window_id);
    return capture_first_screen();
}

constexpr std::array kCommands{
    CommandEntry{"capture_screenshot", &capture_screenshot, Pool::Blocking},
    CommandEntry{"capture_window", &capture_window, Pool::Blocking},
};

}  // namespace

Expected<Json> capture_first_screen() {
    log::print_line("[Screenshot] Capturing screenshot");
    auto screens = capture::list_screens();
    if (!screens) return err("Failed to get screens: " + screens.error());
    // The capture below asks for index 0, which needs at least one entry.
    if (screens->empty()) return err("No screens available");
    auto image = capture::capture_screen(*screens, 0);
    if (!image) return err("Failed to capture screenshot: " + image.error());
    log::print_line(fmt::format("[Screenshot] ✅ Captured: {}x{}", image->width, image->height));
    // Moved into a local so that the large buffer can be dropped after encoding while width and
    // height stay readable for the reply.
    capture::Image pixels = std::move(*image);
    auto png = capture::encode_png(pixels);
    if (!png) return err("Failed to encode PNG: " + png.error());
    pixels.rgba = {};  // the pixels are no longer needed
    Json out = Json::object();
    out["data"] = Json(std::move(*png));
    out["width"] = pixels.width;
    out["height"] = pixels.height;
    out["timestamp"] = now_seconds();
    out["format"] = "png";
    return out;
}

std::span<const CommandEntry> screenshot_commands() { return kCommands; }

}  // namespace corvanta
