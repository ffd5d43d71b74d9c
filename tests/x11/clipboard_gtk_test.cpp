// Clipboard commands against the real GTK clipboard of the test's X display, with xclip as the
// other application and xdotool for the paste. The GTK main loop runs on the test's main
// thread; the commands run on another thread, as on the shell's blocking pool.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "commands/clipboard.hpp"
#include "shell/core/args.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fed_program.hpp"
#include "tests/support/glib_main_thread.hpp"
#include "tests/unit/secure_support.hpp"
#include "util/process.hpp"

using namespace corvanta;
using namespace corvanta::testing_support;
using namespace std::chrono_literals;

namespace {

using test_support::GlibMainThread;
using test_support::off_main;

// Dispatches main-context events on the calling thread for at least `d`, with no condition to end
// it early. Use it to let GTK catch up when there is nothing to test for; where a result can be
// observed, pump_until returns sooner.
void pump_for(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        // FALSE makes the iteration return at once when no source is ready, so the deadline is
        // looked at again. A blocking iteration could sit here long past `d` on a quiet display.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Pumps the main context until `pred` holds, and returns false if it does not within `d`. The
// predicate runs on the calling thread between dispatches, so on the main thread it may read
// widgets directly. If it holds on entry, no event is dispatched at all.
template <class P>
bool pump_until(P pred, std::chrono::milliseconds d = 30000ms) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!pred()) {
        // The clock is read only after the predicate has failed, so a condition that came true
        // during the last sleep still counts, even if the deadline passed meanwhile.
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Another application owning the clipboard: xclip in the foreground until killed.
class XclipOwner : public test_support::FedProgram {
public:
    // `args` follow the fixed options. Text is offered with {"-i"} and the text as `input`; an
    // image is offered by naming its target and file in `args` and leaving `input` empty.
    XclipOwner(const std::vector<std::string>& args, const std::string& input = {})
        : FedProgram(argv_of(args), input) {}

private:
    // Static because it runs while the base class is still being initialised, before this object
    // can be used.
    static std::vector<std::string> argv_of(const std::vector<std::string>& args) {
        // Without -quiet, xclip moves to the background after reading its input. The selection
        // would then belong to a process other than the one started here.
        std::vector<std::string> argv{"/usr/bin/xclip", "-selection", "clipboard", "-quiet"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// Asks for the clipboard in one target format, as a separate application would. When this process
// owns the clipboard, the GTK main loop has to answer xclip, so the blocking run is kept off the
// main thread; on it, the request would stall until the 5 second timeout. A failed start and an
// unsuccessful exit both give nullopt, which stays distinct from an empty text.
std::optional<std::string> xclip_output(const std::string& target = "UTF8_STRING") {
    process::RunOptions options;
    options.timeout = 5000ms;
    auto out = off_main([&] { return process::run({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", target}, options); });
    if (!out || !out->status.success()) return std::nullopt;
    return out->stdout_text;
}

// Waits until the clipboard offers `text` (xclip needs a moment to take the selection).
bool wait_for_owner_text(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        // A failed read is nullopt, which equals no string, so it simply leads to another try. The
        // 30 second limit is checked between tries, so a slow last read can overrun it.
        if (xclip_output() == text) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Each test gets a fresh App and ClipboardState, but the X display and its clipboard are shared
// with the tests before it. That is why SetUp ends by emptying the clipboard.
class Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
        // The static keeps the result of a single GTK initialisation for the whole process. If the
        // display cannot be opened, later tests in this fixture fail on the same stored answer
        // without trying again.
        static bool ready = gtk_init_check(nullptr, nullptr);
        ASSERT_TRUE(ready) << "cannot open the display";
        // Commands reach GTK through this hand-over; without it they fail with "failed to send
        // message to the webview", as the last test in the file shows.
        app_.set_main_thread(std::make_shared<GlibMainThread>());
        // The fixture keeps its own pointer to the state it registers, so last_text() sees what
        // the commands stored.
        app_.manage(state_);
        clear_clipboard();
    }

    // Leaves the clipboard without an owner: an xclip owner that is then killed.
    void clear_clipboard() {
        XclipOwner owner({"-i"}, "x");
        // xclip has to own the selection before it is stopped. Stopped too early, it would leave
        // the previous owner in place, which may be this very process from an earlier test.
        wait_for_owner_text("x");
        owner.stop();
        // Gives the main loop time to handle pending events from the change of owner before the
        // test body starts.
        pump_for(50ms);
    }

    // Runs one command away from the main thread, as the shell does, so that the main loop stays
    // free to serve the clipboard. `payload` must be valid JSON, because the parse result is
    // dereferenced without a check.
    Expected<Json> call(const std::string& name, const std::string& payload = "{}") {
        return off_main([&] {
            return test_support::call_command(clipboard_commands(), app_, name, *parse_json_keep_duplicates(payload));
        });
    }

    std::optional<std::string> last_text() {
        // Commands write this field from another thread. The lock covers the copy into the return
        // value, so the caller holds nothing that a later command can change.
        std::lock_guard lock(state_->mutex);
        return state_->last_text;
    }

    App app_{std::make_shared<AppConfig>()};
    std::shared_ptr<ClipboardState> state_ = std::make_shared<ClipboardState>();
};

// Writes a small PNG with a distinct colour per pixel and fills `expected_rgba` with the same
// pixels as four bytes each, row by row. In the 5 by 3 image used here, the pixel at x=4, y=2 is
// 170, 145, 240, with alpha 106 if there is an alpha channel. Values wrap in wider or taller
// images: red passes 255 from x=7 and green from y=4.
std::string png_of(const fs::path& path, int w, int h, bool alpha, std::vector<uint8_t>* expected_rgba) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
    int stride = gdk_pixbuf_get_rowstride(pb);
    int channels = gdk_pixbuf_get_n_channels(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    expected_rgba->clear();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Rows may be padded, so the row offset comes from the stride and not from w *
            // channels.
            guchar* p = px + y * stride + x * channels;
            uint8_t rgba[4] = {static_cast<uint8_t>(40 * x + 10), static_cast<uint8_t>(70 * y + 5),
                               static_cast<uint8_t>(x * y * 30), static_cast<uint8_t>(alpha ? 100 + x + y : 255)};
            // The image gets three or four channels, while the expected bytes always get four. A
            // picture without alpha is thus expected back as fully opaque, with 255.
            for (int c = 0; c < channels; ++c) p[c] = rgba[c];
            expected_rgba->insert(expected_rgba->end(), rgba, rgba + 4);
        }
    }
    gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return path.string();
}

}  // namespace

TEST_F(Clipboard, CopyIsOfferedToOtherApplications) {
    const std::string text = "héllo ✓ world";
    ::testing::internal::CaptureStdout();
    auto r = call("clipboard_copy", Json({{"content", text}}).dump());
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), "true");
    EXPECT_EQ(last_text(), text);
    // The "chars" in the log are bytes: this text has 13 characters but 16 bytes, since "é" takes
    // two and "✓" three.
    EXPECT_EQ(printed, "[Clipboard] clipboard:copy - Setting content: " + std::to_string(text.size()) + " chars\n"
                       "[Clipboard] ✅ clipboard:copy completed successfully\n");
    EXPECT_EQ(xclip_output(), text);
    // Only the presence of this older target is checked. STRING is Latin-1 and has no "✓", so its
    // content cannot equal the text.
    EXPECT_EQ(xclip_output("STRING").has_value(), true);

    // Read back through GTK while we own it.
    auto read = call("clipboard_read");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["text"], text);
    EXPECT_TRUE((*read)["image"].is_null());

    EXPECT_EQ(call("clipboard_copy").error(),
              "invalid args `content` for command `clipboard_copy`: command clipboard_copy missing required key content");
}

TEST_F(Clipboard, ReadsTextOwnedByAnotherApplication) {
    const std::string text = "from xclip ✓\nsecond line";
    XclipOwner owner({"-i"}, text);
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(wait_for_owner_text(text));
    // The timestamp is in whole seconds and is bracketed by a clock reading on either side. Both
    // comparisons allow equality because the whole read usually fits within one second.
    auto before = std::time(nullptr);
    ::testing::internal::CaptureStdout();
    auto r = call("clipboard_read");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> keys;
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    // The order of the keys matters here, not only their presence: an object that sorted its keys
    // would put html first and fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "html", "image", "timestamp"}));
    EXPECT_EQ((*r)["text"], text);
    EXPECT_TRUE((*r)["html"].is_null());
    EXPECT_TRUE((*r)["image"].is_null());
    EXPECT_GE((*r)["timestamp"].get<int64_t>(), before);
    EXPECT_LE((*r)["timestamp"].get<int64_t>(), std::time(nullptr));
    // A read also records the text it found, even though this process never copied it.
    EXPECT_EQ(last_text(), text);
    EXPECT_EQ(printed, "[Clipboard] clipboard:read - Reading content\n"
                       "[Clipboard] ✅ Text content read: " + std::to_string(text.size()) + " chars\n"
                       "[Clipboard] No image content available\n");
}

TEST_F(Clipboard, ReadsImagesAsRgba) {
    // Puts a known value into the state, so the check in the loop can show that reading an image
    // leaves the last text untouched.
    ASSERT_TRUE(call("clipboard_copy", R"({"content":"earlier"})"));
    TempDir dir;
    for (bool alpha : {true, false}) {
        std::vector<uint8_t> expected;
        std::string png = png_of(dir / (alpha ? "a.png" : "b.png"), 5, 3, alpha, &expected);
        XclipOwner owner({"-t", "image/png", "-i", png});
        ASSERT_TRUE(owner.started());
        std::optional<std::string> offered;
        // Polls for the image target itself. The text copied above does not offer image/png, so it
        // cannot be mistaken for the image being ready.
        for (int i = 0; i < 100 && !offered; ++i) {
            offered = xclip_output("image/png");
            if (!offered) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(offered);
        ::testing::internal::CaptureStdout();
        auto r = call("clipboard_read");
        std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE((*r)["text"].is_null());
        ASSERT_TRUE((*r)["image"].is_array());
        EXPECT_EQ((*r)["image"].get<std::vector<uint8_t>>(), expected) << "alpha " << alpha;
        EXPECT_EQ(last_text(), "earlier");
        // 60 bytes is 5 * 3 pixels * 4 channels, and it is the same for the file without alpha
        // because the result is always RGBA.
        EXPECT_EQ(printed, "[Clipboard] clipboard:read - Reading content\n"
                           "[Clipboard] No text content available\n"
                           "[Clipboard] ✅ Image content read: 60 bytes\n");
    }
}

TEST_F(Clipboard, RecheckOnAnEmptyClipboardReportsLimitedAccess) {
    ::testing::internal::CaptureStdout();
    auto r = call("clipboard_recheck_permissions");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    // With no text to read, the read half fails while the write half succeeds, and the command
    // returns an error instead of false.
    EXPECT_EQ(r.error(), "Limited clipboard access - read: false, write: true");
    EXPECT_EQ(printed, "[Clipboard] Rechecking permissions\n"
                       "[Clipboard] ⚠️ Limited clipboard access - read: false, write: true\n");
    // There was no earlier text to put back, so the probe text stays on the clipboard.
    EXPECT_EQ(xclip_output(), "test_permission_check");
}

TEST_F(Clipboard, RecheckPutsTheUsersTextBack) {
    XclipOwner owner({"-i"}, "the user's text");
    // The owner must be confirmed first. Otherwise the command could meet an empty clipboard and
    // give the limited-access error of the test above.
    ASSERT_TRUE(wait_for_owner_text("the user's text"));
    ::testing::internal::CaptureStdout();
    auto r = call("clipboard_recheck_permissions");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), "true");
    EXPECT_EQ(printed, "[Clipboard] Rechecking permissions\n[Clipboard] ✅ Full clipboard access available\n");
    EXPECT_EQ(xclip_output(), "the user's text");
    EXPECT_FALSE(last_text().has_value());  // the probe leaves the state alone
}

TEST_F(Clipboard, PasteWithoutTextRunsNothing) {
    TempDir bin;
    write_program(bin.path(), "which", "echo ran > '" + (bin / "which.log").string() + "'\nexit 0");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    std::string saved = std::getenv("PATH");
    ::setenv("PATH", bin.path().c_str(), 1);
    ::testing::internal::CaptureStdout();
    auto r = call("clipboard_paste");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ::setenv("PATH", saved.c_str(), 1);
    // PATH is restored before this first assertion: a failing ASSERT leaves the function and would
    // pass the temporary PATH on to later tests.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), "false");
    EXPECT_FALSE(fs::exists(bin / "which.log"));
    EXPECT_EQ(printed, "[Clipboard] clipboard:paste - Starting auto-paste operation\n"
                       "[Clipboard] clipboard:read - Reading content\n"
                       "[Clipboard] No text content available\n"
                       "[Clipboard] No image content available\n"
                       "[Clipboard] No text content available for paste\n");
}

TEST_F(Clipboard, PasteProgramFailures) {
    // "ab✓" is 2 + 3 = 5 bytes, which is the "Pasting 5 chars" expected in the log below.
    ASSERT_TRUE(call("clipboard_copy", R"({"content":"ab✓"})"));
    TempDir bin;
    fs::path xdotool_log = bin / "xdotool.log";
    struct Case {
        const char* what;
        std::optional<std::string> which;    // script body; nullopt: no `which` at all
        std::optional<std::string> xdotool;
        std::string error;
        bool xdotool_runs;
    };
    // The scripts use only echo, printf and exit, which the shell has built in, so they work
    // although PATH holds nothing but the temporary folder. Appending means a second run would add
    // a second line, which the exact comparison of the log would catch.
    const std::string record = "echo \"$@\" >> '" + xdotool_log.string() + "'\n";
    // In the last case the script's printf turns \377 into the byte 0xFF, which is not valid UTF-8
    // and must come back as U+FFFD. The expected literal is split before "display" because the hex
    // escape would otherwise take the "d" as another digit.
    const Case cases[] = {
        {"no which", std::nullopt, record + "exit 0", "Failed to check for xdotool: No such file or directory (os error 2)", false},
        {"which does not find it", "exit 1", record + "exit 0",
         "xdotool is required for auto-paste on Linux. Please install it: sudo apt install xdotool", false},
        {"which finds it but it is gone", "exit 0", std::nullopt,
         "Failed to execute xdotool: No such file or directory (os error 2)", false},
        {"xdotool fails", "exit 0", record + "printf 'no \\377display' >&2\nexit 1", "Failed to paste: no \xef\xbf\xbd" "display", true},
    };
    std::string saved = std::getenv("PATH");
    for (const auto& c : cases) {
        // Clears the programs and the xdotool log of the previous case, so the check on the log
        // speaks for this case alone.
        fs::remove_all(bin.path());
        fs::create_directories(bin.path());
        if (c.which) write_program(bin.path(), "which", *c.which);
        if (c.xdotool) write_program(bin.path(), "xdotool", *c.xdotool);
        ::setenv("PATH", bin.path().c_str(), 1);
        ::testing::internal::CaptureStdout();
        auto r = call("clipboard_paste");
        std::string printed = ::testing::internal::GetCapturedStdout();
        ::setenv("PATH", saved.c_str(), 1);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(fs::exists(xdotool_log), c.xdotool_runs) << c.what;
        if (c.xdotool_runs) {
            EXPECT_EQ(read_file(xdotool_log), "key ctrl+v\n");
            EXPECT_NE(printed.find("[Clipboard] ❌ Linux auto-paste failed: no \xef\xbf\xbd" "display\n"), std::string::npos);
        }
        EXPECT_NE(printed.find("[Clipboard] Pasting 5 chars to active application\n"
                               "[Clipboard] Executing Linux paste via xdotool\n"),
                  std::string::npos)
            << printed;
    }
}

TEST_F(Clipboard, PasteTypesIntoTheFocusedEntry) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
    gtk_widget_show_all(window);
    // Focus can only be given to a window that is mapped, and mapping needs the main loop to run.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
    gtk_widget_grab_focus(entry);
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    // The window manager may still be mapping or focusing other windows: retry until the
    // display reports our window as focused.
    bool focused = false;
    std::string why;
    for (int attempt = 0; attempt < 10 && !focused; ++attempt) {
        // xdotool waits for the focus change with --sync, so it runs off the main thread while the
        // main loop handles the window's events. A failed first command is returned as it is, so
        // its output ends up in `why`.
        auto focus = off_main([&] {
            process::RunOptions o;
            o.timeout = 5000ms;
            auto set = process::run({"xdotool", "windowfocus", "--sync", std::to_string(xid)}, o);
            if (!set || !set->status.success()) return set;
            return process::run({"xdotool", "getwindowfocus"}, o);
        });
        // The leading "0" lets empty output parse as 0, which is no window's id, where stoul would
        // throw. It does not alter a real id, since the default base is ten.
        if (focus && focus->status.success() && std::stoul("0" + focus->stdout_text) == xid) focused = true;
        else why = focus ? focus->stderr_text + focus->stdout_text : focus.error();
        // Also runs after success, which gives GTK time to see the focus event before the paste.
        pump_for(100ms);
    }
    ASSERT_TRUE(focused) << why;

    const std::string text = "pasted ✓ text";
    ASSERT_TRUE(call("clipboard_copy", Json({{"content", text}}).dump()));
    ::testing::internal::CaptureStdout();
    auto r = call("clipboard_paste");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), "true");
    EXPECT_NE(printed.find("[Clipboard] ✅ Linux auto-paste successful\n"), std::string::npos);
    // The command's success means only that xdotool ran, not that the entry has the text. The key
    // press and the clipboard request it causes are handled in later main loop turns, so the entry
    // is polled.
    EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == text; }))
        << "entry holds \"" << gtk_entry_get_text(GTK_ENTRY(entry)) << "\"";
    gtk_widget_destroy(window);
}

TEST(ClipboardWithoutMainLoop, OpenFailsWithTheHandOverText) {
    // The bodies are called directly on the test's thread, without the fixture, so this test needs
    // no display.
    App app(std::make_shared<AppConfig>());  // no main thread installed
    app.manage(std::make_shared<ClipboardState>());
    Invocation inv;
    inv.command = "clipboard_read";
    inv.app = &app;
    // Goes through the whole command table, so a command added there must also fail with the
    // hand-over text or get its own branch here.
    for (const auto& e : clipboard_commands()) {
        inv.command = std::string(e.name);
        ::testing::internal::CaptureStdout();
        auto r = e.body(inv);
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r) << e.name;
        if (e.name == "clipboard_copy") continue;  // argument missing first
        if (e.name == "clipboard_recheck_permissions")
            EXPECT_EQ(r.error(), "No clipboard access: failed to send message to the webview");
        else
            EXPECT_EQ(r.error(), "Failed to access clipboard: failed to send message to the webview") << e.name;
    }
}
