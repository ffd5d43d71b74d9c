/*
 * Lists the monitors of an X display and copies the pixels of one of them as RGBA. Both public
 * calls that reach the server open their own connection and close it on return. Listing prefers
 * RandR monitors, falls back to CRTCs and then to the whole X screen, and stores each rectangle
 * twice: in device pixels and divided by the toolkit scale. Capture uses the device rectangle,
 * clips it to the root window and fetches it in strips.
 */
#include "capture/x11.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "capture/pixels.hpp"
#include "util/env.hpp"

namespace corvanta::capture::x11 {

namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// xcb allocates replies with malloc and leaves freeing to the caller. A failed request yields a
// null pointer, so each result must be tested before use.
template <class T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// The screen pointer refers to setup data owned by the connection and is valid only while that
// connection is open. Moving the struct does not disturb it.
struct Opened {
    Connection connection;
    xcb_screen_t* screen = nullptr;
};

Expected<Opened> open_display(const std::string& display) {
    int screen_number = 0;
    Connection c(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number));
    // xcb_connect returns an object even when connecting fails, so the error state has to be asked
    // for. That object still needs xcb_disconnect, which Connection provides.
    if (!c || xcb_connection_has_error(c.get())) {
        const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
        return err(fmt::format("cannot open X display \"{}\"", name ? name : ""));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Walks to the screen the display name selects, such as 1 in ":0.1". If the number is too
    // high, rem reaches 0 and the next line reports it.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return err("the X display has no such screen");
    Opened out;
    out.screen = it.data;
    out.connection = std::move(c);
    return out;
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
    auto reply = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// The 1 asks for active monitors only. A failed request gives an empty list, which makes
// list_screens try the CRTCs. Each monitor name is an atom and costs another round trip.
std::vector<Screen> randr_monitors(xcb_connection_t* c, xcb_window_t root) {
    std::vector<Screen> out;
    auto reply = own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!reply) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        if (m->width == 0 || m->height == 0) continue;
        out.push_back(Screen{atom_name(c, m->name), m->x, m->y, m->width, m->height, m->primary != 0});
    }
    return out;
}

std::vector<Screen> randr_crtcs(xcb_connection_t* c, xcb_window_t root) {
    std::vector<Screen> out;
    auto resources = own(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!resources) return out;
    // Zero is no valid output id, so when the request fails or no primary is set, no screen gets
    // marked.
    xcb_randr_output_t primary = 0;
    if (auto p = own(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr))) {
        primary = p->output;
    }
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        auto info = own(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr));
        // Mode 0 marks a CRTC that is switched off.
        if (!info || info->mode == 0 || info->width == 0 || info->height == 0) continue;
        // The numbered name stays when the CRTC has no outputs or the output query fails. With
        // several mirrored outputs the first one supplies the name, while any of them can make the
        // screen primary.
        Screen s{fmt::format("crtc-{}", i), info->x, info->y, info->width, info->height, false};
        const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(info.get());
        int n = xcb_randr_get_crtc_info_outputs_length(info.get());
        for (int k = 0; k < n; ++k) {
            if (outputs[k] == primary) s.primary = true;
        }
        if (n > 0) {
            auto output = own(xcb_randr_get_output_info_reply(
                c, xcb_randr_get_output_info(c, outputs[0], resources->config_timestamp), nullptr));
            if (output) {
                s.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                              static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

struct RandrVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
};

std::optional<RandrVersion> randr_version(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    // Sending a request of an absent extension would shut the xcb connection down, so presence is
    // tested first.
    if (!ext || !ext->present) return std::nullopt;
    // 1.6 is the newest version asked for; the server replies with the one it will speak, and
    // list_screens chooses its requests by that.
    auto v = own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
    if (!v) return std::nullopt;
    return RandrVersion{v->major_version, v->minor_version};
}

// Combines two tables of the connection setup: the pixmap formats give the bits per pixel for the
// depth, and the visuals give the colour masks. Depth and storage differ: pixels of depth 24
// commonly take 32 bits.
Expected<PackedFormat> root_format(xcb_connection_t* c, const xcb_screen_t* screen, uint8_t depth,
                                   xcb_visualid_t visual) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    PackedFormat f;
    f.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    bool found_format = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            f.bits_per_pixel = it.data->bits_per_pixel;
            found_format = true;
        }
    }
    if (!found_format) return err(fmt::format("no pixmap format for depth {}", depth));
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != visual) continue;
            // In the other visual classes a pixel is an index into a colour map, so masks cannot
            // split it into channels.
            if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
                return err(fmt::format("unsupported visual class {} at depth {}", v.data->_class, depth));
            }
            f.red_mask = v.data->red_mask;
            f.green_mask = v.data->green_mask;
            f.blue_mask = v.data->blue_mask;
            return f;
        }
    }
    return err("the root visual was not found");
}

}  // namespace

// The primary monitor comes first, then the rest from left to right and top to bottom. A primary
// at x 1920 thus precedes a secondary at x 0. The sort is stable, so monitors at the same position
// keep the server's order.
std::vector<Screen> order_monitors(std::vector<Screen> monitors) {
    std::stable_sort(monitors.begin(), monitors.end(), [](const Screen& a, const Screen& b) {
        if (a.primary != b.primary) return a.primary;
        if (a.x != b.x) return a.x < b.x;
        return a.y < b.y;
    });
    return monitors;
}

int toolkit_scale() {
    auto scale = env_positive("GDK_SCALE");
    // Unset, unusable or above 16 all mean no scaling.
    return scale && *scale <= 16 ? static_cast<int>(*scale) : 1;
}

Expected<std::vector<Screen>> list_screens(const std::string& display, int scale) {
    CV_TRY(opened, open_display(display));
    xcb_connection_t* c = opened.connection.get();
    xcb_window_t root = opened.screen->root;
    std::vector<Screen> screens;
    if (auto v = randr_version(c)) {
        if (v->major > 1 || v->minor >= 5) screens = randr_monitors(c, root);
        // Also reached when the monitor request failed or returned nothing, not just on older
        // servers.
        if (screens.empty() && (v->major > 1 || v->minor >= 2)) screens = randr_crtcs(c, root);
    }
    if (screens.empty()) {
        screens.push_back(Screen{"screen", 0, 0, opened.screen->width_in_pixels, opened.screen->height_in_pixels, true});
    }
    // Failed requests look like empty lists above, so a lost connection would otherwise pass as a
    // single whole screen.
    if (xcb_connection_has_error(c)) return err("the X connection failed");
    // Guards the divisions below against zero.
    if (scale < 1) scale = 1;
    for (auto& s : screens) {
        // Saved before scaling, because capture needs the exact pixels and the division loses the
        // remainder.
        s.device_x = s.x;
        s.device_y = s.y;
        s.device_width = s.width;
        s.device_height = s.height;
        // Floor division, as the toolkit divides its monitor geometry.
        auto down = [scale](int32_t v) { return v >= 0 ? v / scale : -((-v + scale - 1) / scale); };
        // At scale 2, -3 becomes -((3 + 1) / 2) = -2, where plain integer division would give -1.
        // Monitors left of or above the origin depend on this.
        s.x = down(s.x);
        s.y = down(s.y);
        s.width /= static_cast<uint32_t>(scale);
        s.height /= static_cast<uint32_t>(scale);
    }
    return order_monitors(std::move(screens));
}

Expected<Image> capture(const Screen& screen, const std::string& display) {
    CV_TRY(opened, open_display(display));
    xcb_connection_t* c = opened.connection.get();
    const xcb_screen_t* root = opened.screen;
    // The device rectangle; a screen made without one is taken as given in X pixels. Only the
    // part that lies on the root window can be read.
    bool has_device = screen.device_width != 0 && screen.device_height != 0;
    // 64-bit values keep the sums below from overflowing. A screen at x -100 and 1920 wide on a
    // root of 1920 gives x0 = 0 and x1 = 1820, so the image is 1820 wide.
    int64_t sx = has_device ? screen.device_x : screen.x, sy = has_device ? screen.device_y : screen.y;
    int64_t sw = has_device ? screen.device_width : screen.width, sh = has_device ? screen.device_height : screen.height;
    int64_t x0 = std::max<int64_t>(sx, 0), y0 = std::max<int64_t>(sy, 0);
    int64_t x1 = std::min<int64_t>(sx + sw, root->width_in_pixels);
    int64_t y1 = std::min<int64_t>(sy + sh, root->height_in_pixels);
    // An empty intersection must stop here, since the strip height below divides by the image
    // width.
    if (x1 <= x0 || y1 <= y0) return err("the screen lies outside the root window");
    Image image;
    image.width = static_cast<uint32_t>(x1 - x0);
    image.height = static_cast<uint32_t>(y1 - y0);
    image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);

    std::optional<PackedFormat> format;
    // Strips of about 16 MiB keep each reply well inside the protocol's limits.
    uint32_t rows_per_strip = std::max<uint32_t>(1, (16u << 20) / (image.width * 4));
    for (uint32_t y = 0; y < image.height; y += rows_per_strip) {
        uint32_t rows = std::min(rows_per_strip, image.height - y);
        xcb_generic_error_t* error = nullptr;
        auto reply = own(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root->root, static_cast<int16_t>(x0),
                          static_cast<int16_t>(y0 + y), static_cast<uint16_t>(image.width),
                          static_cast<uint16_t>(rows), ~0u),
            &error));
        if (!reply) {
            // A lost connection gives neither a reply nor an error, which is reported as -1. The
            // error block is malloc memory and is freed here.
            int code = error ? error->error_code : -1;
            std::free(error);
            return err(fmt::format("the X image request failed (error {})", code));
        }
        // Determined from the first reply and reused, since all strips come from the same window.
        // When the reply names no visual, the root's own is taken.
        if (!format) {
            CV_TRY(f, root_format(c, root, reply->depth, reply->visual ? reply->visual : root->root_visual));
            format = f;
        }
        const uint8_t* data = xcb_get_image_data(reply.get());
        std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
        // Taken from the reply's real length, so any padding the server adds at the end of rows is
        // included.
        std::size_t stride = rows ? length / rows : 0;
        CV_TRY_VOID(append_packed_rows({data, length}, stride, image.width, rows, *format, image.rgba));
    }
    return image;
}

}  // namespace corvanta::capture::x11
