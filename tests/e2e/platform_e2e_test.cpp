// The real host under the test display: images, the resource table and its page lifetime, menus
// in the window (bar and popups, driven with xdotool), and tray icons read over D-Bus by a small
// status-notifier watcher of the test's own on the session bus.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/e2e/host_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::e2e {
namespace {

namespace fs = std::filesystem;

// Adds to the host fixture what these tests share: a count of live resource objects taken through
// a test event, and a page reload. Both run scripts in the main page, so call start() before using
// them.
class PlatformE2E : public HostTest {
protected:
    // The number of objects made for resources that are not finalised yet (test seam).
    std::optional<uint64_t> live_objects() {
        // The listener is registered before the request is emitted, so the answer cannot arrive
        // unheard. It is taken off again before the count is returned, so repeated polling leaves
        // no listeners behind. The short timeout lets a poll whose answer was lost end soon enough
        // to be tried again.
        auto r = server.eval("main", R"JS(
            let resolve;
            const live = new Promise(r => { resolve = r; });
            const off = await ipc.listen('test:resource-objects-live', e => resolve(e.payload.live));
            await ipc.invoke('plugin:event|emit', {event: 'test:resource-objects', payload: null});
            const n = await live;
            await off();
            return n;)JS",
                             5s);
        // A failed script or an answer that is not a number becomes nullopt, which compares
        // unequal to every count, so live_objects_reach simply keeps polling.
        if (!r.ok || !r.value.is_number()) return std::nullopt;
        return r.value.get<uint64_t>();
    }

    // Loads the main page's document again (the page answers first, then goes), and waits until
    // the new document runs scripts.
    void reload_page() {
        // The page is sent to its own address, so the document is new while the label and the
        // server stay the same. The ASSERT macros return from the function they stand in, which is
        // why this helper returns void.
        ASSERT_TRUE(server.navigate("main", server.href("main"), server)) << "the page did not load again";
        ASSERT_TRUE(server.eval("main", "return true;").ok) << "the new page runs no scripts";
    }

    // Polls instead of comparing once, because objects may be finalised some time after the
    // command or the reload that released them has answered.
    bool live_objects_reach(uint64_t n) {
        return eventually([&] { return live_objects() == n; }, 30s, 200ms);
    }

};

// Returns the image as a file of the named gdk-pixbuf type. A failure gives an empty vector
// instead of ending the test here, so callers have to check for that before they use the bytes.
std::vector<uint8_t> encode(GdkPixbuf* p, const char* type) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* e = nullptr;
    if (!gdk_pixbuf_save_to_buffer(p, &buffer, &size, type, &e, nullptr)) {
        if (e) g_error_free(e);
        return {};
    }
    // The buffer belongs to GLib's allocator: its bytes are copied out first and it is then
    // released with g_free, not with delete or free.
    std::vector<uint8_t> out(buffer, buffer + size);
    g_free(buffer);
    return out;
}

// A 3 × 2 image with distinct pixels, alpha 0x80 on the last one.
GdkPixbuf* sample_pixbuf() {
    // Eight bits per sample with alpha, so a pixel takes four bytes. The row stride is asked for
    // and not computed as 3 × 4, because gdk-pixbuf may pad its rows.
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
    guchar* px = gdk_pixbuf_get_pixels(p);
    int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            guchar* q = px + y * stride + x * 4;
            // Red follows the column, green the row and blue both, so swapped channels, rows or
            // columns change the bytes. The pixel at x = 2, y = 1 becomes 21, 22, 33 with alpha
            // 0x80.
            q[0] = guchar(10 * x + 1);
            q[1] = guchar(20 * y + 2);
            q[2] = guchar(30 + x + y);
            // One translucent pixel shows whether a path drops alpha or multiplies the colours by
            // it; with opaque pixels alone both mistakes would go unseen.
            q[3] = (x == 2 && y == 1) ? 0x80 : 0xFF;
        }
    return p;
}

// Turns bytes into a list of numbers that can be pasted into a script as a literal: the bytes 1
// and 2 become [1,2].
std::string js_bytes(const std::vector<uint8_t>& b) { return Json(b).dump(); }

// Makes the same small image in several ways and reads it back, then runs through inputs that must
// be refused, and last checks that ids are not handed out twice.
TEST_F(PlatformE2E, ImagesAreMadeReadBackAndBadInputsRefused) {
    start();
    GdkPixbuf* sample = sample_pixbuf();
    auto png = encode(sample, "png");
    auto ico = encode(sample, "ico");
    // A plain square without alpha for the JPEG case. JPEG has no alpha channel and is lossy, so
    // that case checks the size and the added alpha, not the colours.
    GdkPixbuf* opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
    gdk_pixbuf_fill(opaque, 0x3060a0ff);
    auto jpeg = encode(opaque, "jpeg");
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(ico.empty());
    ASSERT_FALSE(jpeg.empty());
    std::vector<uint8_t> sample_rgba;
    // Collects the expected pixels row by row: 12 bytes are the three pixels of a row, and
    // stepping by the row stride leaves any padding out. The result is 24 tightly packed bytes,
    // the layout the rgba command is expected to return.
    for (int y = 0; y < 2; ++y) {
        const guchar* row = gdk_pixbuf_read_pixels(sample) + y * gdk_pixbuf_get_rowstride(sample);
        sample_rgba.insert(sample_rgba.end(), row, row + 12);
    }
    // Both images can go here because their pixels have been copied or encoded by now; the rest of
    // the test works on the byte vectors.
    g_object_unref(sample);
    g_object_unref(opaque);

    fs::path dir = host->home() / "images";
    fs::create_directories(dir);
    std::ofstream(dir / "a.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    // Opening a FIFO for reading normally blocks until somebody writes to it. The host has to
    // refuse it by its file type, or the command would hang instead of answering.
    ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    // The signature and header intact, then an image data chunk whose check sum is wrong.
    std::vector<uint8_t> broken(png.begin(), png.begin() + 33);
    // Because the start of the file stays valid, the format is still recognised and the refusal
    // has to come from decoding. That is why this case expects a different text from the SVG and
    // TIFF inputs, which are turned away as unsupported formats.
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
    // The first five rows must all give the same 24 bytes, whichever way the image came in. The
    // raw payload row passes a Uint8Array as the whole argument instead of an object with a bytes
    // field.
    const Good good[] = {
        {"raw rgba", "plugin:image|new", "{rgba: " + js_bytes(sample_rgba) + ", width: 3, height: 2}", 3, 2, sample_rgba},
        {"png bytes", "plugin:image|from_bytes", "{bytes: " + js_bytes(png) + "}", 3, 2, sample_rgba},
        {"png as a raw payload", "plugin:image|from_bytes", "new Uint8Array(" + js_bytes(png) + ")", 3, 2, sample_rgba},
        {"ico bytes", "plugin:image|from_bytes", "{bytes: " + js_bytes(ico) + "}", 3, 2, sample_rgba},
        {"png file", "plugin:image|from_path", "{path: " + Json((dir / "a.png").string()).dump() + "}", 3, 2, sample_rgba},
        {"jpeg gains opaque alpha", "plugin:image|from_bytes", "{bytes: " + js_bytes(jpeg) + "}", 8, 8, {}},
    };
    // Making an image answers a resource id, and size and pixels are then asked for by that id.
    // The pixel data must be width × height × 4 bytes: 24 for the sample and 256 for the 8 × 8
    // JPEG.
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
        // Without expected pixels, the alpha bytes are checked instead. They are at offsets 3, 7,
        // 11 and so on, and must all be 255 for an image that came without alpha.
        if (!g.rgba.empty()) EXPECT_EQ(rgba.value.get<std::vector<uint8_t>>(), g.rgba) << g.name;
        else
            for (std::size_t i = 3; i < rgba.value.size(); i += 4) ASSERT_EQ(rgba.value[i], 255) << g.name;
    }

    // error_part need only occur somewhere in the error, so a row can leave out the parts of the
    // text that it is not about.
    struct Bad {
        const char* name;
        std::string command, args, error_part;
    };
    // The first two rows straddle the exact length 2 × 2 × 4 = 16. An empty buffer does fit 0 × 4
    // pixels, so the side check has to catch that row. The 100000 × 100000 row expects the text
    // about the size, not the one about the buffer length, so the size has to be judged first.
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
    // The checks from here on use one image: close it, ask for it again, then make another one.
    ASSERT_TRUE(rid.ok) << rid.error;
    ASSERT_TRUE(invoke("plugin:resources|close", "{rid: " + rid.value.dump() + "}").ok);
    auto gone = invoke("plugin:image|size", "{rid: " + rid.value.dump() + "}");
    EXPECT_EQ(gone.error, "resource id " + rid.value.dump() + " not found");
    auto next = invoke("plugin:image|new", "{rgba: [1, 2, 3, 4], width: 1, height: 1}");
    ASSERT_TRUE(next.ok);
    // The new id must be larger than the closed one. If ids were reused, a page still holding the
    // old number would reach somebody else's resource.
    EXPECT_GT(next.value.get<uint64_t>(), rid.value.get<uint64_t>());
}

TEST_F(PlatformE2E, ResourcesOfAPageAreFinalisedWhenItReloadsOrClosesThem) {
    start();
    // The counts below are differences from this one, taken before the page makes anything, so
    // objects that exist from the start do not matter.
    auto base = live_objects();
    ASSERT_TRUE(base.has_value()) << "the object watch seam did not answer";

    auto made = server.eval("main", R"JS(
        const rids = [];
        for (let i = 0; i < 3; ++i)
            rids.push(await ipc.invoke('plugin:image|new', {rgba: [1, 2, 3, 4], width: 1, height: 1}));
        return rids;)JS");
    ASSERT_TRUE(made.ok) << made.error;
    // Compared at once, without polling: the three commands have answered, so the three objects
    // exist. The drops further down are polled.
    EXPECT_EQ(live_objects(), *base + 3);

    // Closing one finalises exactly that one.
    ASSERT_TRUE(invoke("plugin:resources|close", "{rid: " + made.value[0].dump() + "}").ok);
    EXPECT_TRUE(live_objects_reach(*base + 2));

    // A reload drops the rest.
    reload_page();
    // The 999 appears in the failure message alone, when the count could not be read; it plays no
    // part in the comparison.
    EXPECT_TRUE(live_objects_reach(*base)) << live_objects().value_or(999) << " base " << *base;
    // Asked again when an answer was lost to a page still settling after its load.
    std::string expected = "resource id " + made.value[1].dump() + " not found";
    // The second image was never closed by the page, so its absence shows that the reload dropped
    // it from the resource table as well as finalising its object.
    EXPECT_TRUE(eventually([&] {
        return server.eval("main", "return await ipc.invoke('plugin:image|size', {rid: " + made.value[1].dump() + "});", 5s)
                   .error == expected;
    }, 30s));
}


// Opens a popup (`popup` invokes the command) and presses keys into it until `done` holds. A
// popup that opens before the window manager has mapped and focused the window cannot grab the
// keyboard and closes again, and keys may come before the popup is mapped: both are tried again.
template <class Popup>
bool choose_until(Popup popup, const std::vector<std::string>& keys, const std::function<bool()>& done) {
    // One attempt is open, type, wait; the outer wait repeats whole attempts, since a popup that
    // has closed again cannot be revived by sending more keys.
    return eventually(
        [&] {
            // A refused popup command counts as a failed attempt and is tried again, without
            // sending keys to whatever has the focus.
            if (!popup()) return false;
            std::vector<std::string> argv = {"xdotool", "key", "--delay", "50"};
            argv.insert(argv.end(), keys.begin(), keys.end());
            run_tool(argv);
            // When the choice does not take effect in two seconds, Escape closes a popup that may
            // still be open, so the next attempt starts with no item selected. The comma
            // expression throws away the tool's result and yields false, which asks for another
            // attempt.
            return eventually(done, 2s, 100ms) || (run_tool({"xdotool", "key", "Escape"}), false);
        },
        40s, 200ms);
}

// Builds a menu with one item of every kind, changes it step by step and returns a snapshot after
// the steps, so a single script result can be checked below. It then tries calls that must fail,
// and shows that a failed build uses up no ids.
TEST_F(PlatformE2E, MenuCommandsBuildAndChangeMenus) {
    start();
    auto made = server.eval("main", R"JS(
        const inv = (c, a) => ipc.invoke('plugin:menu|' + c, a);
        const icon = await ipc.invoke('plugin:image|new', {rgba: [255, 0, 0, 255], width: 1, height: 1});
        const menu = await inv('new', {kind: 'Menu', options: {id: 'top', items: [
            {id: 'open', text: 'Open', accelerator: 'CommandOrControl+O'},
            {id: 'dark', text: 'Dark', checked: true},
            {id: 'pic', text: 'Picture', icon},
            {kind: 'Submenu', id: 'more', text: 'More', items: [{id: 'deep', text: 'Deep'}]},
            {item: 'Separator'},
        ]}});
        const m = {rid: menu.rid, kind: 'Menu'};
        const items = await inv('items', m);
        const dark = items[1];
        const out = {icon, menu, kinds: items.map(i => i.kind), ids: items.map(i => i.id)};
        out.deep = await inv('get', {...m, id: 'deep'});
        out.missing = await inv('get', {...m, id: 'nothing'});
        out.checked = await inv('is_checked', {rid: dark.rid, kind: 'Check'});
        await inv('set_checked', {rid: dark.rid, kind: 'Check', checked: false});
        out.unchecked = await inv('is_checked', {rid: dark.rid, kind: 'Check'});
        await inv('set_text', {rid: items[0].rid, kind: 'MenuItem', text: 'Open…'});
        out.text = await inv('text', {rid: items[0].rid, kind: 'MenuItem'});
        await inv('set_enabled', {rid: items[0].rid, kind: 'MenuItem', enabled: false});
        out.enabled = await inv('is_enabled', {rid: items[0].rid, kind: 'MenuItem'});
        const extra = await inv('new', {kind: 'MenuItem', options: {text: 'Extra'}});
        await inv('prepend', {...m, items: [{rid: extra.rid}]});
        await inv('insert', {...m, items: [{text: 'Second'}], position: 1});
        out.afterInsert = (await inv('items', m)).map(i => i.id);
        out.removedAt = await inv('remove_at', {...m, position: 1});
        out.pastEnd = await inv('remove_at', {...m, position: 99});
        await inv('remove', {...m, item: {rid: extra.rid, kind: 'MenuItem'}});
        out.afterRemove = (await inv('items', m)).map(i => i.id);
        out.madeUpId = extra.id;
        out.predefinedText = await inv('text', {rid: items[4].rid, kind: 'Predefined'});
        out.nsapp = await inv('set_as_help_menu_for_nsapp', m);
        const def = await inv('create_default', {});
        const top = await inv('items', {rid: def.rid, kind: 'Menu'});
        out.defaultMenus = [];
        for (const sub of top) {
            const inner = await inv('items', {rid: sub.rid, kind: 'Submenu'});
            const texts = [];
            for (const i of inner) texts.push(await inv('text', {rid: i.rid, kind: i.kind}));
            out.defaultMenus.push([await inv('text', {rid: sub.rid, kind: 'Submenu'}), texts.join(',')]);
        }
        return out;)JS");
    ASSERT_TRUE(made.ok) << made.error;
    const Json& v = made.value;
    EXPECT_EQ(v["menu"]["id"], "top");
    // No kind was given for four of the five items, so it is derived from their options: a checked
    // field makes a Check, an icon makes an Icon, an item name makes a Predefined, and text alone
    // makes a MenuItem.
    EXPECT_EQ(v["kinds"].dump(), R"(["MenuItem","Check","Icon","Submenu","Predefined"])");
    EXPECT_EQ(v["ids"][0], "open");
    EXPECT_EQ(v["deep"]["id"], "deep");
    EXPECT_EQ(v["deep"]["kind"], "MenuItem");
    // An id that is nowhere in the menu answers null and not an error, while an id inside a
    // submenu is found from the top menu.
    EXPECT_TRUE(v["missing"].is_null());
    EXPECT_EQ(v["checked"], true);
    EXPECT_EQ(v["unchecked"], false);
    EXPECT_EQ(v["text"], "Open…");
    EXPECT_EQ(v["enabled"], false);
    ASSERT_TRUE(v["madeUpId"].is_string());
    EXPECT_FALSE(v["madeUpId"].get<std::string>().empty());
    // Extra was put in front and Second inserted at position 1, which moves the original first
    // item from index 0 to index 2. Extra was given no id, so the host made one up, and that id is
    // compared here.
    EXPECT_EQ(v["afterInsert"][0], v["madeUpId"]);
    EXPECT_EQ(v["afterInsert"][2], "open");
    // remove_at hands back the item it took out, here Second. A position past the end, 99 in this
    // script, removes nothing and answers null.
    EXPECT_EQ(v["removedAt"]["kind"], "MenuItem");
    EXPECT_TRUE(v["pastEnd"].is_null());
    // With both additions removed the original order is back. The separator was given no id
    // either, so its made-up id is taken from the first listing.
    EXPECT_EQ(v["afterRemove"].dump(), R"(["open","dark","pic","more",)" + v["ids"][4].dump() + "]");
    EXPECT_TRUE(v["nsapp"].is_null());
    EXPECT_EQ(v["predefinedText"], "");
    // Separators have an empty text, which explains the two commas in a row between Redo and Cut.
    EXPECT_EQ(v["defaultMenus"].dump(),
              R"([["File","Close Window,Quit"],["Edit","Undo,Redo,,Cut,Copy,Paste,Select All"],)"
              R"(["View","Toggle Full Screen"],["Window","Minimize,Maximize"],["Help","About"]])");

    // Kept as JSON text, because it is pasted both into the arguments and into the expected errors
    // below.
    std::string menu = v["menu"]["rid"].dump();
    struct Bad {
        const char* name;
        std::string command, args, error_part;
    };
    // All resources share one table of ids, so a rid alone does not tell what it refers to.
    // Several rows pass a valid rid with the wrong kind, or the rid of an image, and expect an
    // error that names the mismatch.
    const Bad bad[] = {
        {"unknown kind", "new", "{kind: 'Toolbar', options: {}}", "menu|new: unknown menu kind \"Toolbar\""},
        {"unknown predefined", "new", "{kind: 'Predefined', options: {item: 'Explode'}}", "unknown predefined item"},
        {"bad accelerator", "new", "{kind: 'MenuItem', options: {accelerator: 'Hyper+Q'}}", "unknown modifier `Hyper`"},
        {"kind of another resource", "items", "{rid: " + menu + ", kind: 'Submenu'}",
         "menu|items: resource " + menu + " is a Menu, not a Submenu"},
        {"check of a plain item", "is_checked", "{rid: " + menu + ", kind: 'Menu'}", "is not a Check item"},
        {"a menu into itself", "append", "{rid: " + menu + ", kind: 'Menu', items: [{rid: " + menu + "}]}",
         "cannot contain itself"},
        {"an image is no menu", "items", "{rid: " + v["icon"].dump() + ", kind: 'Menu'}", "is not a menu or menu item"},
        {"unknown rid", "text", "{rid: 99999, kind: 'MenuItem'}", "resource id 99999 not found"},
        {"text of a menu", "text", "{rid: " + menu + ", kind: 'Menu'}", "has no text"},
        {"popup in no window", "popup", "{rid: " + menu + ", kind: 'Menu', window: 'nowhere'}", "window not found: nowhere"},
    };
    for (const auto& b : bad) {
        auto r = invoke("plugin:menu|" + b.command, b.args);
        ASSERT_FALSE(r.ok) << b.name << ": " << r.value.dump();
        EXPECT_NE(r.error.find(b.error_part), std::string::npos) << b.name << ": " << r.error;
    }

    // A call that fails part way enters none of the items it had built.
    auto ids = server.eval("main", R"JS(
        const one = await ipc.invoke('plugin:menu|new', {kind: 'MenuItem', options: {}});
        const failed = await ipc.invoke('plugin:menu|new', {kind: 'Menu', options: {items: [
            {text: 'a'}, {text: 'b', items: [{text: 'c'}]}, {item: 'Explode'}]}}).then(() => false, () => true);
        const two = await ipc.invoke('plugin:menu|new', {kind: 'MenuItem', options: {}});
        return [one.rid, failed, two.rid];)JS");
    ASSERT_TRUE(ids.ok) << ids.error;
    EXPECT_TRUE(ids.value[1].get<bool>());
    // The bad entry comes last, so a, b and c have been built when the call fails. Had any of them
    // been entered, it would have taken an id, and the second item would no longer follow the
    // first directly: with a first id of 50 the second must be 51.
    EXPECT_EQ(ids.value[2].get<uint64_t>(), ids.value[0].get<uint64_t>() + 1);
}

TEST_F(PlatformE2E, PopupItemsChosenWithTheKeyboardReachThePage) {
    start();
    ASSERT_TRUE(server.eval("main", "await harness.listen('menu://event'); return true;").ok);
    auto menu = invoke("plugin:menu|new", "{kind: 'Menu', options: {items: [{id: 'flip', text: 'Flip', checked: false},"
                                          " {id: 'hello', text: 'Hello'}]}}");
    ASSERT_TRUE(menu.ok) << menu.error;
    // The closing brace is left off on purpose: callers add either a position and the brace, or
    // the brace alone.
    std::string m = "{rid: " + menu.value["rid"].dump() + ", kind: 'Menu'";
    ASSERT_FALSE(host->x_window().empty());

    // The first item: a Check item flips, then reports.
    auto at_point = [&] { return invoke("plugin:menu|popup", m + ", at: {x: 40, y: 40}}").ok; };
    // The first Down selects the first item and Return activates it. The loop ends when the page
    // has received an event, not when the keys have been sent.
    ASSERT_TRUE(choose_until(at_point, {"Down", "Return"}, [&] { return !server.events("main", "menu://event").empty(); }));
    auto first = server.wait_event("main", "menu://event");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload["id"], "flip");
    auto items = invoke("plugin:menu|items", m + "}");
    ASSERT_TRUE(items.ok);
    auto checked = invoke("plugin:menu|is_checked", "{rid: " + items.value[0]["rid"].dump() + ", kind: 'Check'}");
    // The item was made unchecked, so true here shows that the host flipped it as part of the
    // activation; the page has not called set_checked.
    EXPECT_EQ(checked.value, true);

    // At the pointer this time; the second item.
    auto at_pointer = [&] { return invoke("plugin:menu|popup", m + "}").ok; };
    // The list of events keeps those that wait_event has already handed out. The second choice is
    // therefore recognised by a total of two, not by the list being non-empty.
    ASSERT_TRUE(choose_until(at_pointer, {"Down", "Down", "Return"},
                             [&] { return server.events("main", "menu://event").size() >= 2; }));
    auto second = server.wait_event("main", "menu://event");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload["id"], "hello");
}

TEST_F(PlatformE2E, WindowMenuBarSitsInTheWindowAndAClickedItemReachesThePage) {
    start();
    ASSERT_TRUE(server.eval("main", "await harness.listen('menu://event'); return true;").ok);
    // Measures the menu bar as the difference between the height of the window's content and that
    // of the web view. With a content height of 700 and a view of 672, the bar takes 28 pixels.
    auto sizes = [&] {
        auto inner = invoke("plugin:window|inner_size");
        auto view = invoke("plugin:webview|webview_size");
        return inner.value["height"].get<int>() - view.value["height"].get<int>();
    };
    // Until the view has been laid out its height may be zero, and the difference would then pass
    // for a very tall bar.
    ASSERT_TRUE(eventually([&] { return invoke("plugin:webview|webview_size").value["height"].get<int>() > 0; }));
    EXPECT_EQ(sizes(), 0) << "no bar before one is set";

    auto menu = invoke("plugin:menu|new",
                       "{kind: 'Menu', options: {items: [{kind: 'Submenu', text: 'Tools', items: [{id: 'bar-item', text: 'Run'},"
                       " {id: 'keyed', text: 'Keyed', accelerator: 'CommandOrControl+Shift+K'}]}]}}");
    ASSERT_TRUE(menu.ok) << menu.error;
    std::string m = "{rid: " + menu.value["rid"].dump() + ", kind: 'Menu'}";
    auto replaced = invoke("plugin:menu|set_as_window_menu", m);
    ASSERT_TRUE(replaced.ok) << replaced.error;
    // Null means that no menu of a page was set on the window before; the later call that replaces
    // this menu gets its rid instead.
    EXPECT_TRUE(replaced.value.is_null());
    // Assigned inside the wait, so it keeps the last measured height; the click below aims at the
    // middle of the bar with it.
    int bar = 0;
    ASSERT_TRUE(eventually([&] { return (bar = sizes()) > 0; })) << "the menu bar takes no room in the window";

    std::string window = host->x_window();
    ASSERT_FALSE(window.empty());
    // Clicks near the left end of the bar, where the title of its single submenu is. It always
    // reports success, because choose_until judges by the event that arrives and repeats the click
    // if none does.
    auto open_bar = [&] {
        run_tool({"xdotool", "mousemove", "--window", window, "20", std::to_string(bar / 2), "click", "1"});
        return true;
    };
    ASSERT_TRUE(choose_until(open_bar, {"Down", "Return"}, [&] { return !server.events("main", "menu://event").empty(); }));
    auto ev = server.wait_event("main", "menu://event");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload["id"], "bar-item");

    // The bar binds its items' accelerators as keys of the window.
    ASSERT_TRUE(eventually([&] {
        // Keys go to the window that has the focus, so the window is activated, and the tool waits
        // for that, before the shortcut is typed. Both steps are repeated together if no second
        // event arrives.
        run_tool({"xdotool", "windowactivate", "--sync", window});
        run_tool({"xdotool", "key", "ctrl+shift+k"});
        return eventually([&] { return server.events("main", "menu://event").size() >= 2; }, 2s, 100ms);
    }, 30s, 200ms)) << "the accelerator did not activate its item";
    auto keyed = server.wait_event("main", "menu://event");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->payload["id"], "keyed");

    // A second menu replaces the first, and says which one it replaced.
    auto other = invoke("plugin:menu|create_default");
    ASSERT_TRUE(other.ok);
    auto again = invoke("plugin:menu|set_as_window_menu", "{rid: " + other.value["rid"].dump() + ", kind: 'Menu'}");
    ASSERT_TRUE(again.ok) << again.error;
    // The answer must carry the rid the first menu already had, not a new id for the same menu.
    EXPECT_EQ(again.value["rid"], menu.value["rid"]);
    // Closing the shown menu takes its bar away.
    ASSERT_TRUE(invoke("plugin:resources|close", "{rid: " + other.value["rid"].dump() + "}").ok);
    // Back to a difference of zero: the bar goes with the closed menu, and the earlier menu does
    // not return although its resource is still open.
    EXPECT_TRUE(eventually([&] { return sizes() == 0; }));
}

TEST_F(PlatformE2E, QuitChosenFromAMenuEndsTheHostWithCodeZero) {
    start();
    auto menu = invoke("plugin:menu|new", "{kind: 'Menu', options: {items: [{item: 'Quit'}]}}");
    ASSERT_TRUE(menu.ok) << menu.error;
    ASSERT_FALSE(host->x_window().empty());
    std::string args = "{rid: " + menu.value["rid"].dump() + ", kind: 'Menu', at: {x: 30, y: 30}}";
    // Once the host has quit, the popup command can no longer succeed. Treating a stopped host as
    // an opened popup lets the attempt go on to the end condition, which then holds.
    ASSERT_TRUE(choose_until([&] { return !host->running() || invoke("plugin:menu|popup", args).ok; }, {"Down", "Return"},
                             [&] { return !host->running(); }))
        << host->stdout_text() << host->stderr_text();
    auto status = host->wait_exit(10s);
    ASSERT_TRUE(status);
    // The exit has to be a regular one; the message prints both the code and the signal, to tell a
    // wrong code from a crash.
    EXPECT_TRUE(status->success()) << "code " << status->code << ", signal " << status->signal;
}

TEST_F(PlatformE2E, MenusShownByAPageAreFinalisedWhenItReloads) {
    start();
    auto base = live_objects();
    ASSERT_TRUE(base.has_value());
    // Puts the page's menus in every place these commands offer: the window's bar, the app menu,
    // the configured tray icon and a tray icon of the page's own. A place that kept its reference
    // across the reload would keep objects alive and show up in the count.
    ASSERT_TRUE(server.eval("main", R"JS(
        const d = await ipc.invoke('plugin:menu|create_default', {});
        await ipc.invoke('plugin:menu|set_as_window_menu', {rid: d.rid, kind: 'Menu'});
        const icon = await ipc.invoke('plugin:image|new', {rgba: [0, 0, 0, 255], width: 1, height: 1});
        const m = await ipc.invoke('plugin:menu|new', {kind: 'Menu', options: {items: [{text: 'With icon', icon}]}});
        await ipc.invoke('plugin:menu|set_as_app_menu', {rid: m.rid, kind: 'Menu'});
        const main = await ipc.invoke('plugin:tray|get_by_id', {id: 'main'});
        await ipc.invoke('plugin:tray|set_menu', {rid: main, menu: d.rid});
        await ipc.invoke('plugin:tray|new', {id: 'page-tray', icon, menu: m.rid});
        return true;)JS").ok);
    auto shown = live_objects();
    ASSERT_TRUE(shown.has_value());
    // Guards the check that follows: if menus were not counted, returning to the base would prove
    // nothing. The default menu alone has five submenus with 13 entries between them, so more than
    // ten new objects is a modest demand.
    EXPECT_GT(*shown, *base + 10) << "the bar, its menus and items are watched";

    reload_page();
    EXPECT_TRUE(live_objects_reach(*base)) << live_objects().value_or(0) << " left of " << *shown;
    // The configured tray icon stays; the page's own is gone.
    auto main = invoke("plugin:tray|get_by_id", "{id: 'main'}");
    // The main tray icon was given a menu of the page. After the reload that menu has to be
    // released while the icon itself stays, which the count above and this lookup check together.
    EXPECT_TRUE(main.value.is_number_unsigned()) << main.error;
    EXPECT_TRUE(invoke("plugin:tray|get_by_id", "{id: 'page-tray'}").value.is_null());
}

// Images that would cost far more than their bytes say are refused before anything is decoded
// or copied: at most 16777216 pixels (and 16384 on a side), in every way an image is made; the
// encoded-byte cap has one text in every form the bytes arrive in.
TEST_F(PlatformE2E, ImagesBeyondThePixelBoundAreRefusedEarly) {
    start();
    // A JPEG of 286 bytes whose frame header claims 16384 × 16384, and a PNG header claiming
    // 8192 × 8192 (the decoder is never reached: the probe reads only the header).
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x40, 0x00, 0x40, 0x00, 0x03,
                                 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    // Padded with zeros and closed to reach the 286 bytes, so the claimed size is out of all
    // proportion to the data: 16384 × 16384 is 268435456 pixels, 16 times the bound, though
    // neither side exceeds its own limit.
    jpeg.resize(284, 0);
    jpeg.push_back(0xFF);
    jpeg.push_back(0xD9);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                0, 0, 0x20, 0, 0, 0, 0x20, 0, 8, 6, 0, 0, 0, 0, 0, 0, 0};
    fs::path file = host->home() / "large.png";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    // The common end of the refusal texts. Each row puts the command and the claimed size before
    // it, so the whole text is compared and not just a part.
    const std::string pixels = "pixels; each side must be 1 to 16384 and the image at most 16777216 pixels";
    // 4097 × 4096 is 16781312 pixels, 4096 over the bound, while 4096 × 4096 meets it exactly and
    // fails on the buffer length instead. The row with 'x' in its list expects the size text, so
    // the size is judged before the elements are looked at.
    struct Case {
        const char* name;
        std::string command, args, text;
    } cases[] = {
        {"rgba over the pixel bound", "new", "{rgba: [0, 0, 0, 0], width: 4097, height: 4096}",
         "image|new: the image is 4097 × 4096 " + pixels},
        {"rgba of the largest size, too short", "new", "{rgba: [0, 0, 0, 0], width: 4096, height: 4096}",
         "image|new: the rgba buffer has 4 bytes, expected 67108864 (4096 × 4096 × 4)"},
        {"rgba as a list that is not bytes", "new", "{rgba: [0, 0, 0, 'x'], width: 8192, height: 8192}",
         "image|new: the image is 8192 × 8192 " + pixels},
        {"a lying jpeg", "from_bytes", "{bytes: " + js_bytes(jpeg) + "}", "image|from_bytes: the image is 16384 × 16384 " + pixels},
        {"a lying jpeg as a raw payload", "from_bytes", "new Uint8Array(" + js_bytes(jpeg) + ")",
         "image|from_bytes: the image is 16384 × 16384 " + pixels},
        {"a large png", "from_bytes", "{bytes: " + js_bytes(png) + "}", "image|from_bytes: the image is 8192 × 8192 " + pixels},
        {"a large png file", "from_path", "{path: " + Json(file.string()).dump() + "}",
         "image|from_path: the image is 8192 × 8192 " + pixels},
    };
    // A refusal is a plain string, so the value the page's promise was rejected with can be
    // compared with the expected text as it is.
    for (const auto& c : cases) {
        auto r = invoke("plugin:image|" + c.command, c.args);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.value, c.text) << c.name;
    }
    // One byte over the cap of encoded bytes: as a list of numbers (a compact byte value on the
    // way in) and as a raw payload, the same text.
    const std::string over = "image|from_bytes: the image has 67108865 bytes; at most 67108864 are accepted";
    // The script catches the refusal and returns it, so the evaluation itself succeeds and its
    // value is the text; 'made' would mean that the oversized input was accepted. The long timeout
    // allows for building and sending 67 million numbers.
    auto as_list = server.eval("main", R"JS(
        try { await ipc.invoke('plugin:image|from_bytes', {bytes: new Array(67108865).fill(0)}); return 'made'; }
        catch (e) { return e; })JS", 120s);
    EXPECT_EQ(as_list.value, over);
    auto as_raw = server.eval("main", R"JS(
        try { await ipc.invoke('plugin:image|from_bytes', new Uint8Array(67108865)); return 'made'; }
        catch (e) { return e; })JS", 120s);
    EXPECT_EQ(as_raw.value, over);
    // The largest legal image is made and read back whole.
    auto largest = server.eval("main", R"JS(
        const rid = await ipc.invoke('plugin:image|new', {rgba: new Array(4096 * 4096 * 4).fill(7), width: 4096, height: 4096});
        const size = await ipc.invoke('plugin:image|size', {rid});
        const px = await ipc.invoke('plugin:image|rgba', {rid});
        await ipc.invoke('plugin:resources|close', {rid});
        return [size.width, size.height, px.length, px[0], px[px.length - 1]];)JS", 300s);
    // 4096 × 4096 × 4 is 67108864 bytes. The script compares just the length and the two end bytes
    // and closes the image itself, so the pixels are not sent on to the test.
    EXPECT_EQ(largest.value.dump(), "[4096,4096,67108864,7,7]") << largest.error;
}

// Menus may share submenus: a graph of 21 small menus stands for 4^20 paths. Every walk visits
// each menu once, and a place that would show more than 8192 items (repeats counted) refuses it.
TEST_F(PlatformE2E, SharedMenuGraphsAreWalkedOnceAndBoundedWhereShown) {
    start();
    // Starts with a menu holding one leaf and adds 20 menus that each list the previous one four
    // times. The top therefore reaches the leaf by 4^20 paths, about 1.1 million million, and a
    // walk that followed paths instead of menus would not end before the timeout.
    auto made = server.eval("main", R"JS(
        const inv = (c, a) => ipc.invoke('plugin:menu|' + c, a);
        let below = await inv('new', {kind: 'Submenu', options: {text: 'leaf menu', items: [{id: 'leaf', text: 'Leaf'}]}});
        const chain = [below];
        for (let i = 0; i < 20; ++i) {
            const r = {rid: below.rid};
            below = await inv('new', {kind: i == 19 ? 'Menu' : 'Submenu', options: {text: 's' + i, items: [r, r, r, r]}});
            chain.push(below);
        }
        const top = {rid: below.rid, kind: 'Menu'};
        const out = {top: below.rid, middle: chain[10].rid};
        out.found = await inv('get', {...top, id: 'leaf'});
        out.missing = await inv('get', {...top, id: 'nowhere'});
        const outer = await inv('new', {kind: 'Menu', options: {}});
        out.outer = outer.rid;
        out.appended = await inv('append', {rid: outer.rid, kind: 'Menu', items: [{rid: below.rid}]});
        out.loop = await inv('append', {...top, items: [{rid: outer.rid}]}).catch(e => e);
        return out;)JS", 120s);
    ASSERT_TRUE(made.ok) << made.error;
    const auto& v = made.value;
    EXPECT_EQ(v["found"]["id"], "leaf");
    // The search for an id that does not exist is the harder one, because it cannot stop early and
    // has to cover the whole graph.
    EXPECT_TRUE(v["missing"].is_null());
    // Adding the huge menu to one that is shown nowhere is allowed: the limit on items applies
    // where a menu is displayed. Adding the outer menu to the top afterwards would close a circle,
    // which is refused everywhere.
    EXPECT_TRUE(v["appended"].is_null());
    EXPECT_EQ(v["loop"], "menu|append: menu " + v["top"].dump() + " cannot contain itself");

    std::string top = "{rid: " + v["top"].dump() + ", kind: 'Menu'";
    std::string too_many = "menu " + v["top"].dump() + " would show more than 8192 items, counted through its submenus";
    auto main_tray = invoke("plugin:tray|get_by_id", "{id: 'main'}");
    ASSERT_TRUE(main_tray.value.is_number_unsigned());
    // Covers the five commands that would display the menu. The menu commands name themselves
    // without the plugin prefix in their errors and the tray commands with it, so the texts are
    // written out per row.
    struct Case {
        const char* name;
        std::string command, args, text;
    } cases[] = {
        {"popup", "plugin:menu|popup", top + ", at: {x: 10, y: 10}}", "menu|popup: " + too_many},
        {"window menu", "plugin:menu|set_as_window_menu", top + "}", "menu|set_as_window_menu: " + too_many},
        {"app menu", "plugin:menu|set_as_app_menu", top + "}", "menu|set_as_app_menu: " + too_many},
        {"tray menu", "plugin:tray|set_menu", "{rid: " + main_tray.value.dump() + ", menu: " + v["top"].dump() + "}",
         "plugin:tray|set_menu: " + too_many},
        {"new tray", "plugin:tray|new", "{id: 'big', menu: " + v["top"].dump() + "}", "plugin:tray|new: " + too_many},
    };
    for (const auto& c : cases) {
        auto r = invoke(c.command, c.args);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.value, c.text) << c.name;
    }
    // The refused tray icon must not be registered under its id either.
    EXPECT_TRUE(invoke("plugin:tray|get_by_id", "{id: 'big'}").value.is_null());

    // A shown menu that a change would make too large keeps what it had.
    auto shown = server.eval("main", R"JS(
        const inv = (c, a) => ipc.invoke('plugin:menu|' + c, a);
        const m = await inv('new', {kind: 'Menu', options: {items: [{kind: 'Submenu', text: 'Sub', items: [{text: 'one'}]}]}});
        await inv('set_as_window_menu', {rid: m.rid, kind: 'Menu'});
        const sub = (await inv('items', {rid: m.rid, kind: 'Menu'}))[0];
        const refused = await inv('append', {rid: sub.rid, kind: 'Submenu', items: [{rid: )JS" + v["middle"].dump() + R"JS(}]}).catch(e => e);
        const small = await inv('append', {rid: sub.rid, kind: 'Submenu', items: [{text: 'two'}]});
        const items = await inv('items', {rid: sub.rid, kind: 'Submenu'});
        return {menu: m.rid, refused, small, count: items.length};)JS", 60s);
    ASSERT_TRUE(shown.ok) << shown.error;
    // The item was added to the submenu, yet the error names the menu shown in the window: a
    // change lower down has to be checked against the shown menus above it. The middle menu of the
    // chain alone stands for over a million items.
    EXPECT_EQ(shown.value["refused"], "menu|append: menu " + shown.value["menu"].dump() +
                                           " would show more than 8192 items, counted through its submenus");
    EXPECT_TRUE(shown.value["small"].is_null());
    // The items 'one' and 'two': the refused call left nothing behind, and the small one after it
    // was accepted.
    EXPECT_EQ(shown.value["count"], 2);

    // Nesting is bounded as menus are built: each call nests 16 levels with the previous menu at
    // the bottom; the third would make 48.
    auto deep = server.eval("main", R"JS(
        let inner = null;
        const out = [];
        for (let n = 0; n < 3; ++n) {
            let spec = inner ? {rid: inner} : {text: 'bottom'};
            for (let i = 0; i < 15; ++i) spec = {kind: 'Submenu', text: 'l' + i, items: [spec]};
            try {
                inner = (await ipc.invoke('plugin:menu|new', {kind: 'Submenu', options: {text: 'top', items: [spec]}})).rid;
                out.push('made');
            } catch (e) { out.push(e); }
        }
        return out;)JS", 60s);
    ASSERT_TRUE(deep.ok) << deep.error;
    // The second call reaches exactly 32 levels and must still pass, so the limit is inclusive.
    // The script records failures in the same list, which keeps one entry per call.
    ASSERT_EQ(deep.value.size(), 3u);
    EXPECT_EQ(deep.value[0], "made");
    EXPECT_EQ(deep.value[1], "made");
    EXPECT_EQ(deep.value[2], "menu|new: the menu would nest more than 32 levels of menus");
}

// A chain of 200,000 menus (made 16 levels at a time at the bottom of the last) is walked and
// dropped with the page without recursion: the host survives the reload and keeps answering.
TEST_F(PlatformE2E, ALongMenuChainIsDroppedWithThePage) {
    start();
    // Each of the 12500 rounds adds 16 levels below the current bottom and then looks up the new
    // bottom by its id, searching from the old one so that the walk stays short. A refused append
    // would fail the whole script, so levels above the place of an addition do not count towards
    // the nesting limit.
    auto r = server.eval("main", R"JS(
        const inv = (c, a) => ipc.invoke('plugin:menu|' + c, a);
        const top = await inv('new', {kind: 'Menu', options: {items: [{kind: 'Submenu', id: 'b0', items: []}]}});
        let bottom = (await inv('items', {rid: top.rid, kind: 'Menu'}))[0].rid;
        for (let n = 1; n <= 12500; ++n) {
            let spec = {kind: 'Submenu', id: 'b' + n, items: []};
            for (let i = 0; i < 15; ++i) spec = {kind: 'Submenu', text: 'l', items: [spec]};
            await inv('append', {rid: bottom, kind: 'Submenu', items: [spec]});
            bottom = (await inv('get', {rid: bottom, kind: 'Submenu', id: 'b' + n})).rid;
        }
        const out = {};
        out.found = (await inv('get', {rid: top.rid, kind: 'Menu', id: 'b12500'})).rid === bottom;
        out.loop = await inv('append', {rid: bottom, kind: 'Submenu', items: [{rid: top.rid}]}).catch(e => e);
        out.popup = await inv('popup', {rid: top.rid, kind: 'Menu'}).catch(e => e);
        out.top = top.rid;
        out.bottom = bottom;
        return out;)JS", 600s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["found"], true);
    // To see that this would close a circle, the host has to follow the whole chain from the top
    // down to its bottom.
    EXPECT_EQ(r.value["loop"], "menu|append: menu " + r.value["bottom"].dump() + " cannot contain itself");
    EXPECT_EQ(r.value["popup"], "menu|popup: menu " + r.value["top"].dump() +
                                    " would show more than 8192 items, counted through its submenus");
    reload_page();
    EXPECT_TRUE(host->running()) << "the host ended when the page's menus were dropped";
    // A further command after the reload shows that the host still does menu work, not merely that
    // its process has not ended yet.
    EXPECT_TRUE(invoke("plugin:menu|create_default").ok);
}

// A refused tray icon leaves nothing behind, and icon files never go through a planted link: a
// folder in the shared temporary folder that is not the host's own is not used, and file names
// come from the rid, never from the page's id.
TEST_F(PlatformE2E, TrayIconFilesAreNewFilesInFoldersOfTheHostsOwn) {
    // The planted folder belongs to another user: only root can make one here.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    // The host's home is the test's: its TMPDIR is `home/tmp`, which holds the planted folder.
    test_support::TempDir home("tray-files");
    // This directory has to exist before the host starts, since the planted folder must already be
    // there when the host looks for a place for its icon files.
    fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    // Its content is a marker: a write through any of the links would replace it, and the test
    // reads it back at the end.
    fs::path victim = home / "victim";
    std::ofstream(victim) << "secret";
    // Someone else's folder where the host's would be, full of links to the victim.
    fs::path planted = tmp / "com.corvanta.desktop-tray";
    fs::path given = home / "given";
    // Two folders are prepared alike, one where the host would put its own and one that the page
    // passes explicitly. The names cover 400 numbers in two forms and one built from letters, so a
    // host that used a guessable name and followed links would hit the victim.
    for (const fs::path& dir : {planted, given}) {
        fs::create_directory(dir);
        for (int n = 0; n < 400; ++n) {
            fs::create_symlink(victim, dir / ("tray-icon-" + std::to_string(n) + ".png"));
            fs::create_symlink(victim, dir / ("tray-icon-" + std::to_string(n) + "-1.png"));
        }
        fs::create_symlink(victim, dir / "tray-icon-b.png");
    }
    ::chmod(planted.c_str(), 0777);
    // The folder is writable for everybody, so permissions do not keep the host out; it has to
    // notice that the owner is somebody else. The owner is changed after the links have been made.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    // Started directly and not through start(), because this test needs its own home directory and
    // environment. The fixture still owns the host and its server.
    host = Host::start(server, HostOptions{{"XDG_RUNTIME_DIR="}, home.path()});
    ASSERT_TRUE(host);
    ASSERT_TRUE(server.wait_ready("main")) << host->stderr_text();

    // The steps build on each other: a tray icon with an unusable folder fails, its id is looked
    // up, and the same id is used again with success. Another id contains path parts, and the icon
    // in the given folder is set a second time.
    auto made = server.eval("main", R"JS(
        const icon = await ipc.invoke('plugin:image|new', {rgba: [0, 128, 255, 255], width: 1, height: 1});
        const out = {};
        out.half = await ipc.invoke('plugin:tray|new', {id: 'half', icon, tempDirPath: '/proc/nonexistent-dir'}).catch(e => e);
        out.after = await ipc.invoke('plugin:tray|get_by_id', {id: 'half'});
        out.retry = await ipc.invoke('plugin:tray|new', {id: 'half', icon});
        out.sneaky = await ipc.invoke('plugin:tray|new', {id: 'a/../../b', icon});
        out.inGiven = await ipc.invoke('plugin:tray|new', {id: 'given', icon, tempDirPath: )JS" +
                                              Json(given.string()).dump() + R"JS(});
        const again = await ipc.invoke('plugin:tray|get_by_id', {id: 'given'});
        await ipc.invoke('plugin:tray|set_icon', {rid: again, icon});
        return out;)JS", 60s);
    ASSERT_TRUE(made.ok) << made.error;
    const auto& v = made.value;
    // The error has to name the folder that could not be used, so the page can tell what was
    // wrong.
    EXPECT_NE(v["half"].get<std::string>().find("/proc/nonexistent-dir"), std::string::npos) << v["half"].dump();
    EXPECT_TRUE(v["after"].is_null()) << "a refused tray icon stays listed";
    EXPECT_EQ(v["retry"]["id"], "half");
    EXPECT_EQ(v["sneaky"]["id"], "a/../../b");
    EXPECT_EQ(v["inGiven"]["id"], "given");

    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "secret") << "an icon was written through a planted link";
    // These are places where a file could land if the id 'a/../../b' were made part of a path.
    EXPECT_FALSE(fs::exists(home / "b.png"));
    EXPECT_FALSE(fs::exists(tmp / "b.png"));
    // 400 numbers with two links each and one more link make 801 entries. Any other count means
    // that something was written to the planted folder or removed from it.
    EXPECT_EQ(std::distance(fs::directory_iterator(planted), fs::directory_iterator()), 801)
        << "the host wrote into a folder that is not its own";
    // The host's own folder beside it: mode 0700, the icon files regular files.
    int own = 0, icons = 0;
    for (const auto& entry : fs::directory_iterator(tmp)) {
        std::string name = entry.path().filename();
        // The prefix ends with a dash, which the planted folder's name lacks, so that folder is
        // not counted as the host's own.
        if (name.rfind("com.corvanta.desktop-tray-", 0) != 0) continue;
        ++own;
        struct stat st {};
        // lstat looks at the entry itself. With stat, a link pointing to a directory would pass
        // for the host's folder.
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        for (const auto& icon : fs::directory_iterator(entry.path())) {
            // The status is read without following links, for the same reason: an icon reached
            // through a link would otherwise look like a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(icon.path()))) << icon.path();
            ++icons;
        }
    }
    EXPECT_EQ(own, 1);
    EXPECT_EQ(icons, 2) << "half and a/../../b";
    int new_in_given = 0;
    for (const auto& entry : fs::directory_iterator(given))
        if (fs::is_regular_file(fs::symlink_status(entry.path()))) ++new_in_given;
    // The icon was written twice here, when it was made and when it was set again, so one regular
    // file means that the earlier one was removed. The planted links are not counted.
    EXPECT_EQ(new_in_given, 1) << "the given folder holds the icon's current file only";
}

// A StatusNotifierWatcher of the test's own on the session bus: it records the items that
// register, as a tray host would, on a thread with its own main context.
class Watcher {
public:
    Watcher() {
        // The thread is started in the constructor's body, when all members exist. The member
        // thread_ is declared first, so starting it in an initialiser would let run() use the
        // mutex and the state before they are constructed.
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        // Waits until the bus name is won or lost, so a test can ask owned() right away. After ten
        // seconds without an outcome construction ends anyway, and owned() then answers false.
        changed_.wait_for(lock, 10s, [&] { return state_ != State::Starting; });
    }
    ~Watcher() {
        {
            std::lock_guard lock(mutex_);
            if (loop_) g_main_loop_quit(loop_);
        }
        // Joined after the lock is released, because a handler still running on that thread may
        // need the mutex. The join also keeps the members alive for as long as the thread uses
        // them.
        thread_.join();
    }
    bool owned() {
        std::lock_guard lock(mutex_);
        return state_ == State::Owned;
    }
    // (bus name, object path) of every registered item.
    std::vector<std::pair<std::string, std::string>> items() {
        // Returns a copy, so the caller can go through the items and make bus calls while the
        // other thread keeps adding to the list.
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    enum class State { Starting, Owned, Failed };

    // Called on the watcher's thread, with the watcher as its data. Registering a tray host needs
    // no bookkeeping and is merely answered.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Watcher*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // An item registers with either an object path or a bus name. A path such as /tray/1
            // from the sender :1.7 is stored as (:1.7, /tray/1), while a name such as
            // org.example.Item is stored with the default path /StatusNotifierItem.
            std::string name = service && service[0] == '/' ? sender : service;
            std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
            std::lock_guard lock(self->mutex_);
            self->items_.emplace_back(name, path);
        }
        // Every call gets an empty reply; without one the caller would wait until its call times
        // out.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer data) {
        auto* self = static_cast<Watcher*>(data);
        // Tells items that a tray is present to display them, although this watcher draws nothing.
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mutex_);
        // The remaining readable property is the list of items, given as bus name and path joined
        // into one string, such as :1.7/tray/1.
        for (const auto& [bus, path] : self->items_) g_variant_builder_add(&b, "s", (bus + path).c_str());
        return g_variant_builder_end(&b);
    }

    // The state changes under the same mutex the constructor waits with, so the notification
    // cannot fall between its check and its wait.
    void set_state(State s) {
        std::lock_guard lock(mutex_);
        state_ = s;
        changed_.notify_all();
    }

    void run() {
        // A context of its own is made the thread's default before anything is registered. GDBus
        // delivers method calls and name callbacks to the context that was the default at
        // registration, so they run in this thread's loop and not in the test's.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        static const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
            <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
            </interface></node>)";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
        guint object = 0, name = 0;
        // Zero stands for failure in both ids. Each step runs if the one before it succeeded, and
        // the cleanup at the end undoes just the steps that did.
        if (bus && info)
            object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                       nullptr, nullptr);
        // The name is requested after the object has been registered, so an item that sees the
        // name appear can call the object at once.
        if (object)
            name = g_bus_own_name_on_connection(
                bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer d) { static_cast<Watcher*>(d)->set_state(State::Owned); },
                [](GDBusConnection*, const gchar*, gpointer d) { static_cast<Watcher*>(d)->set_state(State::Failed); },
                this, nullptr);
        // Without a request for the name neither callback will ever run, so the failure is
        // reported here.
        if (!name) set_state(State::Failed);
        {
            std::lock_guard lock(mutex_);
            loop_ = g_main_loop_new(context, FALSE);
        }
        // The name callbacks are dispatched from inside this loop, so the Owned state is reported
        // with loop_ already set. The loop runs until the destructor quits it.
        g_main_loop_run(loop_);
        // The name is given up before the object goes, in the reverse order of setting up.
        if (name) g_bus_unown_name(name);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (info) g_dbus_node_info_unref(info);
        if (bus) g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    // Guards state_, loop_ and items_, which the watcher's thread and the test's thread share.
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    GMainLoop* loop_ = nullptr;
    // In order of registration. Nothing is taken out when an item leaves the bus, so a reader has
    // to expect entries that no longer answer.
    std::vector<std::pair<std::string, std::string>> items_;
};

// A D-Bus call on the session bus; null on failure.
GVariant* bus_call(const std::string& name, const std::string& path, const char* interface, const char* method,
                   GVariant* params) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    // The reply belongs to the caller, who has to unref it. Error details are dropped, since
    // callers treat a missing reply as 'not yet' or as a failure of their own.
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
}

// Reads one property of a tray item as text. A failed call and a value of another type both give
// an empty string, so callers can poll with a plain comparison.
std::string item_property(const std::pair<std::string, std::string>& item, const char* property) {
    GVariant* reply = bus_call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (!reply) return "";
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    // The menu property is an object path and the others read here are strings. GLib reads both
    // with the same function, but it must not be called for other types.
    std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(inner, nullptr)
                          : "";
    g_variant_unref(inner);
    g_variant_unref(reply);
    return out;
}

// The defaults match what a missing property means in an exported menu: enabled, and no toggle
// state. Exporters may leave out properties that have their default value.
struct MenuEntry {
    int id = 0;
    std::string label, type, toggle;
    bool enabled = true;
    int state = -1;
};

// The top-level entries of an exported menu.
std::optional<std::vector<MenuEntry>> menu_layout(const std::string& name, const std::string& path) {
    const char* none[] = {nullptr};
    // Asks for the root entry 0 at unlimited depth, and the empty list of names requests all
    // properties.
    GVariant* reply = bus_call(name, path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none));
    // No answer is kept apart from an empty menu, because a test below waits for a menu that
    // answers and has no entries.
    if (!reply) return std::nullopt;
    guint revision = 0;
    gint root = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(reply, "(u(i@a{sv}@av))", &revision, &root, &props, &children);
    std::vector<MenuEntry> out;
    for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // The children come boxed as variants, so each is unwrapped before its id, properties and
        // own children can be read. The own children are released unread.
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* cprops = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &e.id, &cprops, &grandchildren);
        const gchar* s = nullptr;
        // The looked-up text points into the property dictionary, so it is copied into the entry
        // before the dictionary is released further down.
        if (g_variant_lookup(cprops, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(cprops, "type", "&s", &s)) e.type = s;
        if (g_variant_lookup(cprops, "toggle-type", "&s", &s)) e.toggle = s;
        gboolean enabled = TRUE;
        if (g_variant_lookup(cprops, "enabled", "b", &enabled)) e.enabled = enabled;
        gint state = -1;
        if (g_variant_lookup(cprops, "toggle-state", "i", &state)) e.state = state;
        bool visible = true;
        gboolean v = TRUE;
        if (g_variant_lookup(cprops, "visible", "b", &v)) visible = v;
        // Hidden entries are left out, so sizes and positions are those of the entries a user
        // would see.
        if (visible) out.push_back(std::move(e));
        g_variant_unref(cprops);
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    g_variant_unref(reply);
    return out;
}

TEST_F(PlatformE2E, TrayIconsExportTheirMenusAndAClickReachesThePage) {
    // Created before the host starts, so the configured tray icon finds a watcher to register
    // with.
    Watcher watcher;
    ASSERT_TRUE(watcher.owned()) << "the test watcher could not take its bus name";
    start();
    ASSERT_TRUE(server.eval("main", "await harness.listen('menu://event'); return true;").ok);
    ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 20s)) << "the configured tray icon did not register";

    auto made = server.eval("main", R"JS(
        const icon = await ipc.invoke('plugin:image|new', {rgba: [0, 128, 255, 255], width: 1, height: 1});
        const menu = await ipc.invoke('plugin:menu|new', {kind: 'Menu', options: {items: [
            {id: 'hello', text: 'Hello'}, {id: 'mode', text: 'Mode', checked: true},
            {id: 'off', text: 'Off', enabled: false}, {item: 'Separator'}]}});
        const tray = await ipc.invoke('plugin:tray|new', {id: 'second', icon, menu: menu.rid, title: 'Second',
                                                          tooltip: 'stored only'});
        return {tray, menu, icon};)JS");
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(made.value["tray"]["id"], "second");
    std::optional<std::pair<std::string, std::string>> second;
    // Registration gives just an address, so each item is asked for its Id until one answers with
    // the id the page chose.
    ASSERT_TRUE(eventually([&] {
        for (const auto& item : watcher.items())
            if (item_property(item, "Id") == "second") second = item;
        return second.has_value();
    }, 20s)) << "the new tray icon did not register";

    std::string icon_file = item_property(*second, "IconName");
    ASSERT_FALSE(icon_file.empty());
    // The icon is exported as a file path. The file is loaded again, and the third byte must be
    // the blue value 255 of the pixel the page supplied.
    GdkPixbuf* shown = gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr);
    ASSERT_NE(shown, nullptr) << icon_file;
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 1);
    EXPECT_EQ(gdk_pixbuf_read_pixels(shown)[2], 255);
    g_object_unref(shown);
    EXPECT_EQ(item_property(*second, "Title"), "Second");
    std::string menu_path = item_property(*second, "Menu");
    ASSERT_FALSE(menu_path.empty());

    std::vector<MenuEntry> entries;
    ASSERT_TRUE(eventually([&] {
        // An answer may be missing or incomplete while the menu is being exported. The last layout
        // received is kept for the failure message.
        auto layout = menu_layout(second->first, menu_path);
        if (layout) entries = *layout;
        return entries.size() == 4;
    })) << "the exported menu has " << entries.size() << " entries";
    EXPECT_EQ(entries[0].label, "Hello");
    EXPECT_TRUE(entries[0].enabled);
    EXPECT_EQ(entries[1].label, "Mode");
    EXPECT_EQ(entries[1].toggle, "checkmark");
    EXPECT_EQ(entries[1].state, 1);
    EXPECT_EQ(entries[2].label, "Off");
    EXPECT_FALSE(entries[2].enabled);
    EXPECT_EQ(entries[3].type, "separator");

    // Imitates a tray host reporting a click. The entry's id is taken from the layout just read,
    // because the exporter assigns these numbers and they are not the page's ids.
    GVariant* clicked = bus_call(second->first, menu_path, "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", entries[0].id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(clicked, nullptr);
    g_variant_unref(clicked);
    auto ev = server.wait_event("main", "menu://event");
    ASSERT_TRUE(ev) << "the click did not reach the page";
    EXPECT_EQ(ev->payload["id"], "hello");

    // A change to the menu reaches the exported copy.
    auto items = invoke("plugin:menu|items", "{rid: " + made.value["menu"]["rid"].dump() + ", kind: 'Menu'}");
    ASSERT_TRUE(items.ok);
    ASSERT_TRUE(invoke("plugin:menu|set_checked", "{rid: " + items.value[1]["rid"].dump() + ", kind: 'Check', checked: false}").ok);
    EXPECT_TRUE(eventually([&] {
        auto layout = menu_layout(second->first, menu_path);
        // The item was exported as checked, with state 1, and must turn to 0 after the page's
        // command, without the menu being set again.
        return layout && layout->size() == 4 && (*layout)[1].state == 0;
    }));

    std::string rid = made.value["tray"]["rid"].dump();
    ASSERT_TRUE(invoke("plugin:tray|set_visible", "{rid: " + rid + ", visible: false}").ok);
    // Hiding makes the item passive but does not take it off the bus, so the same address can
    // still be asked.
    EXPECT_TRUE(eventually([&] { return item_property(*second, "Status") == "Passive"; }));
    ASSERT_TRUE(invoke("plugin:tray|set_title", "{rid: " + rid + ", title: 'Renamed'}").ok);
    EXPECT_TRUE(eventually([&] { return item_property(*second, "XAyatanaLabel") == "Renamed"; }));
    ASSERT_TRUE(invoke("plugin:tray|set_menu", "{rid: " + rid + ", menu: null}").ok);
    EXPECT_TRUE(eventually([&] {
        auto layout = menu_layout(second->first, menu_path);
        // A tray icon without a menu still answers at the menu's path, now with no entries; a
        // missing answer would not satisfy this check.
        return layout && layout->empty();
    }));

    struct Case {
        const char* name;
        std::string command, args;
        bool ok;
        std::string expect;  // the value as JSON, or a part of the error
    };
    // The rows run in order and depend on it: the icon is found by its id, then removed, then
    // looked up as null. Removing it a second time also answers null and not an error.
    const Case cases[] = {
        {"main is there", "get_by_id", "{id: 'main'}", true, ""},
        {"by id", "get_by_id", "{id: 'second'}", true, rid},
        {"unknown id", "get_by_id", "{id: 'nope'}", true, "null"},
        {"an id in use", "new", "{id: 'main'}", false, "already exists"},
        {"stored only", "set_tooltip", "{rid: " + rid + ", tooltip: 'x'}", true, "null"},
        {"stored only", "set_show_menu_on_left_click", "{rid: " + rid + ", onLeft: false}", true, "null"},
        {"an image is no tray", "set_visible", "{rid: " + made.value["icon"].dump() + ", visible: true}", false,
         "is not a tray icon"},
        {"remove", "remove_by_id", "{id: 'second'}", true, "null"},
        {"removed", "get_by_id", "{id: 'second'}", true, "null"},
        {"removed twice", "remove_by_id", "{id: 'second'}", true, "null"},
    };
    for (const auto& c : cases) {
        auto r = invoke("plugin:tray|" + c.command, c.args);
        ASSERT_EQ(r.ok, c.ok) << c.name << ": " << r.error << r.value.dump();
        if (!c.ok) {
            EXPECT_NE(r.error.find(c.expect), std::string::npos) << c.name << ": " << r.error;
        } else if (c.expect.empty()) {
            EXPECT_TRUE(r.value.is_number_unsigned()) << c.name;
        } else {
            EXPECT_EQ(r.value.dump(), c.expect) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvanta::e2e
