// Capture of a 1920x1080 X11 screen to PNG (screen list, image, encoding) against two baselines
// in the same run, the three arms rotating in which runs first:
//  - a minimal capture: one xcb connection, one GetImage of the root window, the pixels turned
//    into RGBA and encoded with libpng's simplified writer at its defaults (the same RGBA image and
//    the same encoder settings as ours), so the ratio shows what our capture adds;
//  - `import -window root` (ImageMagick) of the same screen, which spends most of its time in its
//    own PNG encoder (target: ratio <= 0.5).
// Also prints the share of the PNG encoding in our time.
//
// Usage: bench_capture [rounds]   (starts a private Xvfb; needs Xvfb and ImageMagick's import)
#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "capture/capture.hpp"
#include "capture/png.hpp"
#include "tests/x11/capture_support.hpp"
#include "util/process.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The minimal capture baseline; returns the PNG size, 0 on failure.
size_t minimal_capture(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return 0;
    }
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint16_t w = s->width_in_pixels, h = s->height_in_pixels;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, w, h, ~0u), nullptr);
    size_t out_size = 0;
    if (reply && xcb_get_image_data_length(reply) >= static_cast<int>(w) * h * 4) {
        const uint8_t* px = xcb_get_image_data(reply);
        std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < rgba.size(); i += 4) {  // BGRX to RGBA
            rgba[i] = px[i + 2];
            rgba[i + 1] = px[i + 1];
            rgba[i + 2] = px[i];
            rgba[i + 3] = 255;
        }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = w;
        image.height = h;
        image.format = PNG_FORMAT_RGBA;
        png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
        std::vector<uint8_t> out(size);
        if (png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) out_size = size;
        png_image_free(&image);
    }
    free(reply);
    xcb_disconnect(c);
    return out_size;
}

// A desktop-like picture: flat panels, gradients, and a band of fine detail (text-like noise),
// so the encoder has real work to do.
void paint_desktop(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint16_t w = s->width_in_pixels, h = s->height_in_pixels;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    uint32_t seed = 12345;
    const uint16_t rows = 16;
    std::vector<uint8_t> strip(static_cast<size_t>(w) * rows * 4);
    for (uint16_t y0 = 0; y0 < h; y0 += rows) {
        for (uint16_t dy = 0; dy < rows; ++dy) {
            uint16_t y = y0 + dy;
            for (uint16_t x = 0; x < w; ++x) {
                uint8_t* p = strip.data() + (static_cast<size_t>(dy) * w + x) * 4;
                uint8_t r, g, b;
                if (y < 40) {  // a panel
                    r = 40, g = 44, b = 52;
                } else if (x < 300) {  // a side bar with a gradient
                    r = static_cast<uint8_t>(y * 255 / h), g = 80, b = static_cast<uint8_t>(255 - y * 255 / h);
                } else if ((y / 18) % 2 == 0 && x > 340 && x < 1500) {  // lines of "text"
                    seed = seed * 1103515245u + 12345u;
                    bool ink = ((seed >> 16) & 7) < 2;
                    r = g = b = ink ? 20 : 250;
                } else {
                    r = 250, g = 250, b = 248;
                }
                p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
            }
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, w, rows, 0, static_cast<int16_t>(y0), 0, 24,
                      static_cast<uint32_t>(strip.size()), strip.data());
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    capture_test::PrivateXvfb xvfb("1920x1080x24");
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    paint_desktop(xvfb.display());
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("CORVANTA_CAPTURE_BACKEND");
    std::string out = "/tmp/bench-capture-import-" + std::to_string(::getpid()) + ".png";

    std::vector<double> ours, grab, encode, minimal, theirs;
    size_t png_bytes = 0, minimal_bytes = 0;
    auto run_ours = [&] {
        auto start = Clock::now();
        auto screens = capture::list_screens();
        if (!screens || screens->empty()) {
            std::fprintf(stderr, "no screens: %s\n", screens ? "empty" : screens.error().c_str());
            return false;
        }
        auto image = capture::capture_screen(*screens, 0);
        if (!image) {
            std::fprintf(stderr, "capture failed: %s\n", image.error().c_str());
            return false;
        }
        double grabbed = ms_since(start);
        auto encode_start = Clock::now();
        auto png = capture::encode_png(*image);
        encode.push_back(ms_since(encode_start));
        ours.push_back(ms_since(start));
        grab.push_back(grabbed);
        png_bytes = png ? png->size() : 0;
        return true;
    };
    auto run_minimal = [&] {
        auto start = Clock::now();
        minimal_bytes = minimal_capture(xvfb.display());
        minimal.push_back(ms_since(start));
        if (minimal_bytes == 0) std::fprintf(stderr, "minimal capture failed\n");
        return minimal_bytes != 0;
    };
    auto run_import = [&] {
        auto start = Clock::now();
        auto r = process::run({"import", "-display", xvfb.display(), "-window", "root", out});
        theirs.push_back(ms_since(start));
        if (!r || !r->status.success()) {
            std::fprintf(stderr, "import failed\n");
            return false;
        }
        return true;
    };
    const std::vector<std::function<bool()>> arms = {run_ours, run_minimal, run_import};
    for (int i = -1; i < rounds; ++i) {  // round -1 warms up and is dropped
        for (size_t k = 0; k < arms.size(); ++k)
            if (!arms[(static_cast<size_t>(i + 1) + k) % arms.size()]()) return 1;
        if (i < 0) {
            for (auto* v : {&ours, &grab, &encode, &minimal, &theirs}) v->clear();
        }
    }
    std::remove(out.c_str());
    std::printf("capture 1920x1080 to PNG, %d rounds; ours: screen image %.2f ms, PNG encoding %.2f ms (%.0f%% of "
                "ours), PNG %zu bytes (minimal %zu)\n",
                rounds, bench::median(grab), bench::median(encode),
                100.0 * bench::median(encode) / bench::median(ours), png_bytes, minimal_bytes);
    bench::print_baseline("a minimal xcb GetImage of the root plus libpng's simplified encoder on the same RGBA");
    bench::print_ratio("ours / minimal xcb + libpng", ours, minimal, "ms");
    bench::print_baseline("ImageMagick's import -window root of the same screen to a PNG file");
    bench::print_ratio("ours / import", ours, theirs, "ms", "<= 0.5");
    return 0;
}
