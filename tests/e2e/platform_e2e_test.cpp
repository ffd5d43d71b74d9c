// The real host under the test display: images, the resource table and its page lifetime, menus
// in the window (bar and popups, driven with xdotool), and tray icons read over D-Bus by a small
// status-notifier watcher of the test's own on the session bus.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/host_test.hpp"

namespace corvanta::e2e {
namespace {

namespace fs = std::filesystem;

class PlatformE2E : public HostTest {
protected:
    // The number of objects made for resources that are not finalised yet (test seam).
    std::optional<uint64_t> live_objects() {
        auto r = server.eval("main", R"JS(
            let resolve;
            const live = new Promise(r => { resolve = r; });
            const off = await ipc.listen('test:resource-objects-live', e => resolve(e.payload.live));
            await ipc.invoke('plugin:event|emit', {event: 'test:resource-objects', payload: null});
            const n = await live;
            await off();
            return n;)JS",
                             5s);
        if (!r.ok || !r.value.is_number()) return std::nullopt;
        return r.value.get<uint64_t>();
    }

    bool live_objects_reach(uint64_t n) {
        return eventually([&] { return live_objects() == n; }, 30s, 200ms);
    }

};

std::vector<uint8_t> encode(GdkPixbuf* p, const char* type) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* e = nullptr;
    if (!gdk_pixbuf_save_to_buffer(p, &buffer, &size, type, &e, nullptr)) {
        if (e) g_error_free(e);
        return {};
    }
    std::vector<uint8_t> out(buffer, buffer + size);
    g_free(buffer);
    return out;
}

// A 3 × 2 image with distinct pixels, alpha 0x80 on the last one.
GdkPixbuf* sample_pixbuf() {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
    guchar* px = gdk_pixbuf_get_pixels(p);
    int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            guchar* q = px + y * stride + x * 4;
            q[0] = guchar(10 * x + 1);
            q[1] = guchar(20 * y + 2);
            q[2] = guchar(30 + x + y);
            q[3] = (x == 2 && y == 1) ? 0x80 : 0xFF;
        }
    return p;
}

std::string js_bytes(const std::vector<uint8_t>& b) { return Json(b).dump(); }

TEST_F(PlatformE2E, ImagesAreMadeReadBackAndBadInputsRefused) {
    start();
    GdkPixbuf* sample = sample_pixbuf();
    auto png = encode(sample, "png");
    auto ico = encode(sample, "ico");
    GdkPixbuf* opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
    gdk_pixbuf_fill(opaque, 0x3060a0ff);
    auto jpeg = encode(opaque, "jpeg");
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(ico.empty());
    ASSERT_FALSE(jpeg.empty());
    std::vector<uint8_t> sample_rgba;
    for (int y = 0; y < 2; ++y) {
        const guchar* row = gdk_pixbuf_read_pixels(sample) + y * gdk_pixbuf_get_rowstride(sample);
        sample_rgba.insert(sample_rgba.end(), row, row + 12);
    }
    g_object_unref(sample);
    g_object_unref(opaque);

    fs::path dir = host->home() / "images";
    fs::create_directories(dir);
    std::ofstream(dir / "a.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    // The signature and header intact, then an image data chunk whose check sum is wrong.
    std::vector<uint8_t> broken(png.begin(), png.begin() + 33);
    broken.insert(broken.end(), {0, 0, 0, 4, 'I', 'D', 'A', 'T', 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 'I', 'E', 'N', 'D',
                                 0xAE, 0x42, 0x60, 0x82});
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
    std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};

    struct Good {
        const char* name;
        std::string command, args;
        int w, h;
        std::vector<uint8_t> rgba;  // empty: not compared
    };
    const Good good[] = {
        {"raw rgba", "plugin:image|new", "{rgba: " + js_bytes(sample_rgba) + ", width: 3, height: 2}", 3, 2, sample_rgba},
        {"png bytes", "plugin:image|from_bytes", "{bytes: " + js_bytes(png) + "}", 3, 2, sample_rgba},
        {"png as a raw payload", "plugin:image|from_bytes", "new Uint8Array(" + js_bytes(png) + ")", 3, 2, sample_rgba},
        {"ico bytes", "plugin:image|from_bytes", "{bytes: " + js_bytes(ico) + "}", 3, 2, sample_rgba},
        {"png file", "plugin:image|from_path", "{path: " + Json((dir / "a.png").string()).dump() + "}", 3, 2, sample_rgba},
        {"jpeg gains opaque alpha", "plugin:image|from_bytes", "{bytes: " + js_bytes(jpeg) + "}", 8, 8, {}},
    };
    for (const auto& g : good) {
        auto rid = invoke(g.command, g.args);
        ASSERT_TRUE(rid.ok) << g.name << ": " << rid.error;
        ASSERT_TRUE(rid.value.is_number_unsigned()) << g.name << ": " << rid.value.dump();
        std::string by_rid = "{rid: " + rid.value.dump() + "}";
        auto size = invoke("plugin:image|size", by_rid);
        ASSERT_TRUE(size.ok) << g.name << ": " << size.error;
        EXPECT_EQ(size.value["width"], g.w) << g.name;
        EXPECT_EQ(size.value["height"], g.h) << g.name;
        auto rgba = invoke("plugin:image|rgba", by_rid);
        ASSERT_TRUE(rgba.ok) << g.name << ": " << rgba.error;
        ASSERT_EQ(rgba.value.size(), std::size_t(g.w * g.h * 4)) << g.name;
        if (!g.rgba.empty()) EXPECT_EQ(rgba.value.get<std::vector<uint8_t>>(), g.rgba) << g.name;
        else
            for (std::size_t i = 3; i < rgba.value.size(); i += 4) ASSERT_EQ(rgba.value[i], 255) << g.name;
    }

    struct Bad {
        const char* name;
        std::string command, args, error_part;
    };
    const Bad bad[] = {
        {"buffer one byte short", "plugin:image|new", "{rgba: new Array(15).fill(0), width: 2, height: 2}",
         "image|new: the rgba buffer has 15 bytes, expected 16 (2 × 2 × 4)"},
        {"buffer one byte long", "plugin:image|new", "{rgba: new Array(17).fill(0), width: 2, height: 2}",
         "the rgba buffer has 17 bytes, expected 16"},
        {"zero side", "plugin:image|new", "{rgba: [], width: 0, height: 4}", "each side must be 1 to 16384"},
        {"huge sides", "plugin:image|new", "{rgba: [0, 0, 0, 0], width: 100000, height: 100000}",
         "the image is 100000 × 100000 pixels"},
        {"a sample above 255", "plugin:image|new", "{rgba: [0, 0, 0, 256], width: 1, height: 1}", "expected u8"},
        {"broken png", "plugin:image|from_bytes", "{bytes: " + js_bytes(broken) + "}", "could not be decoded"},
        {"svg", "plugin:image|from_bytes", "{bytes: Array.from(new TextEncoder().encode(" + Json(svg).dump() + "))}",
         "unsupported image format"},
        {"tiff", "plugin:image|from_bytes", "{bytes: " + js_bytes(tiff) + "}", "unsupported image format"},
        {"fifo", "plugin:image|from_path", "{path: " + Json((dir / "fifo.png").string()).dump() + "}",
         "is not a regular file"},
        {"folder", "plugin:image|from_path", "{path: " + Json(dir.string()).dump() + "}", "is not a regular file"},
        {"unknown rid", "plugin:image|size", "{rid: 987654}", "resource id 987654 not found"},
        {"close of an unknown rid", "plugin:resources|close", "{rid: 987654}", "resource id 987654 not found"},
    };
    for (const auto& b : bad) {
        auto r = invoke(b.command, b.args);
        ASSERT_FALSE(r.ok) << b.name << ": " << r.value.dump();
        EXPECT_NE(r.error.find(b.error_part), std::string::npos) << b.name << ": " << r.error;
    }

    // A closed image is gone, and its id does not come back.
    auto rid = invoke("plugin:image|new", "{rgba: [1, 2, 3, 4], width: 1, height: 1}");
    ASSERT_TRUE(rid.ok) << rid.error;
    ASSERT_TRUE(invoke("plugin:resources|close", "{rid: " + rid.value.dump() + "}").ok);
    auto gone = invoke("plugin:image|size", "{rid: " + rid.value.dump() + "}");
    EXPECT_EQ(gone.error, "resource id " + rid.value.dump() + " not found");
    auto next = invoke("plugin:image|new", "{rgba: [1, 2, 3, 4], width: 1, height: 1}");
    ASSERT_TRUE(next.ok);
    EXPECT_GT(next.value.get<uint64_t>(), rid.value.get<uint64_t>());
}

TEST_F(PlatformE2E, ResourcesOfAPageAreFinalisedWhenItReloadsOrClosesThem) {
    start();
    auto base = live_objects();
    ASSERT_TRUE(base.has_value()) << "the object watch seam did not answer";

    auto made = server.eval("main", R"JS(
        const rids = [];
        for (let i = 0; i < 3; ++i)
            rids.push(await ipc.invoke('plugin:image|new', {rgba: [1, 2, 3, 4], width: 1, height: 1}));
        return rids;)JS");
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(live_objects(), *base + 3);

    // Closing one finalises exactly that one.
    ASSERT_TRUE(invoke("plugin:resources|close", "{rid: " + made.value[0].dump() + "}").ok);
    EXPECT_TRUE(live_objects_reach(*base + 2));

    // A reload drops the rest.
    int loads = server.load_count("main");
    ASSERT_TRUE(server.eval("main", "setTimeout(() => location.reload(), 0); return true;").ok);
    ASSERT_TRUE(eventually([&] { return server.load_count("main") > loads; }, 30s));
    EXPECT_TRUE(live_objects_reach(*base)) << live_objects().value_or(999) << " base " << *base;
    auto gone = invoke("plugin:image|size", "{rid: " + made.value[1].dump() + "}");
    EXPECT_EQ(gone.error, "resource id " + made.value[1].dump() + " not found");
}

}  // namespace
}  // namespace corvanta::e2e
