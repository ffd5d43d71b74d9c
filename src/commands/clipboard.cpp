#include "commands/clipboard.hpp"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <ctime>

#include "commands/clipboard_wayland.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "util/gobject.hpp"
#include "util/process.hpp"
#include "util/url.hpp"
#include "util/timeouts.hpp"

namespace corvanta {

namespace clipboard {

namespace {

// The answer of one asynchronous clipboard request, handed from the main thread to the waiter.
template <class T>
struct Pending {
    // Guards done and value, which the main thread writes and the waiting command reads.
    std::mutex mutex;
    std::condition_variable cv;
    // Kept apart from value because an empty value is a real answer, meaning the clipboard had
    // nothing of that kind.
    bool done = false;
    std::optional<T> value;

    // The lock is released before the notify, so the woken waiter does not run straight into a
    // mutex still held here.
    void finish(std::optional<T> v) {
        {
            std::lock_guard lock(mutex);
            value = std::move(v);
            done = true;
        }
        cv.notify_all();
    }

    // The value; nullopt when the request answered none; an error when no answer came in time.
    Expected<std::optional<T>> wait(std::chrono::milliseconds timeout) {
        // The predicate covers an answer that came before the wait began as well as spurious
        // wake-ups. The value is moved out, so a Pending is good for one wait.
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, timeout, [this] { return done; }))
            return err("timed out waiting for the clipboard owner");
        return std::move(value);
    }
};

// GTK passes a single raw pointer to its callbacks, so a heap copy of this shared pointer travels
// as that argument. Its reference keeps the Pending alive when the waiter has timed out and left,
// and a late answer then lands in an object nobody reads.
template <class T>
using PendingPtr = std::shared_ptr<Pending<T>>;

// Copies the pixels into tightly packed RGBA, filling alpha with 255 where the pixbuf has none. A
// layout it cannot convert gives an empty Image, which get_image reports as no image.
Image image_from_pixbuf(GdkPixbuf* pixbuf) {
    Image img;
    int w = gdk_pixbuf_get_width(pixbuf);
    int h = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    if (w <= 0 || h <= 0 || !pixels || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return img;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    // The factors are widened before multiplying: 30000 by 30000 pixels need 3.6 billion bytes,
    // more than an int holds.
    img.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    uint8_t* out = img.rgba.data();
    for (int y = 0; y < h; ++y) {
        // Rows may be padded, so they are found by stride and not by width. Five RGB pixels take
        // 15 bytes, yet the next row may start at byte 16.
        const guchar* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int x = 0; x < w; ++x) {
            const guchar* p = row + static_cast<size_t>(x) * static_cast<size_t>(channels);
            *out++ = p[0];
            *out++ = p[1];
            *out++ = p[2];
            *out++ = alpha ? p[3] : 255;
        }
    }
    return img;
}

// Takes back the heap-allocated pointer made by get_text and frees it on return. The text belongs
// to GTK and is copied here; a null text means the request found none.
void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<PendingPtr<std::string>> pending(static_cast<PendingPtr<std::string>*>(data));
    (*pending)->finish(text ? std::optional<std::string>(text) : std::nullopt);
}

// The pixbuf is only borrowed for the callback, so its pixels are converted here, on the main
// thread, before the waiter is woken.
void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
    std::unique_ptr<PendingPtr<Image>> pending(static_cast<PendingPtr<Image>*>(data));
    (*pending)->finish(pixbuf ? std::optional<Image>(image_from_pixbuf(pixbuf)) : std::nullopt);
}

// Serves a text we put on the clipboard to whoever asks for it.
void provide_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    // Can run many times for one text, once per request, so it only borrows the string;
    // release_text is what frees it.
    const auto* text = static_cast<const std::string*>(data);
    gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

// GTK calls this when the clipboard contents are replaced or cleared, which ends the life of the
// string handed over below.
void release_text(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

// Whether a window of this program has the keyboard focus. Main thread.
bool has_keyboard_focus() {
    GList* windows = gtk_window_list_toplevels();
    bool focused = false;
    for (GList* w = windows; w && !focused; w = w->next) focused = gtk_window_has_toplevel_focus(GTK_WINDOW(w->data));
    g_list_free(windows);
    return focused;
}

// Runs on the main thread: offers `text` under every text target.
Expected<void> set_text_on_main_thread(const std::string& text) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return err("no display available");
    // A Wayland compositor takes the selection only from the client with the keyboard focus, and
    // the core protocol never says when it refused: without the focus the copy fails here.
    if (GDK_IS_WAYLAND_DISPLAY(display) && !has_keyboard_focus())
        return err("no window of this program has the keyboard focus, which the compositor requires for a copy");
    GtkClipboard* clip = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    auto owned = std::make_unique<std::string>(text);
    gboolean ok = gtk_clipboard_set_with_data(clip, targets, static_cast<guint>(n), provide_text, release_text,
                                              owned.get());
    gtk_target_table_free(targets, n);
    gtk_target_list_unref(list);
    // GTK ignores the callbacks then, so the text is still ours to free.
    if (!ok) return err("could not take ownership of the clipboard");
    owned.release();
    gtk_clipboard_set_can_store(clip, nullptr, 0);
    return {};
}

// The picture in an image file's bytes (any format gdk-pixbuf reads), or an empty image.
Image decode_image(const std::string& bytes) {
    glib::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    return pixbuf ? image_from_pixbuf(pixbuf) : Image{};
}

// The selection through the compositor's data-control protocol.
class DataControlHandle final : public Handle {
public:
    explicit DataControlHandle(std::shared_ptr<wayland::DataControl> control) : control_(std::move(control)) {}

    Expected<std::string> get_text() override {
        static constexpr std::string_view kTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                                      "TEXT"};
        CV_TRY(selection, control_->read(kTypes, "the clipboard holds no text"));
        return url::to_valid_utf8(selection.bytes);
    }

    Expected<Image> get_image() override {
        static constexpr std::string_view kTypes[] = {"image/png", "image/*"};
        CV_TRY(selection, control_->read(kTypes, "the clipboard holds no image"));
        Image image = decode_image(selection.bytes);
        if (image.rgba.empty()) return err("the clipboard image could not be decoded");
        return image;
    }

    Expected<void> set_text(const std::string& text) override { return control_->set_text(text); }

private:
    std::shared_ptr<wayland::DataControl> control_;
};

class GtkHandle final : public Handle {
public:
    // Keeps only a reference, so the App must outlive the handle.
    explicit GtkHandle(App& app) : app_(app) {}

    Expected<std::string> get_text() override {
        auto pending = std::make_shared<Pending<std::string>>();
        // Captured by value, since the lambda may still be queued when the wait below times out
        // and this function returns.
        auto started = app_.run_on_main_thread([pending] {
            GdkDisplay* display = gdk_display_get_default();
            // Finishing with nothing lets the waiter return at once instead of sitting out the
            // time-out.
            if (!display) return pending->finish(std::nullopt);
            gtk_clipboard_request_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD), on_text,
                                       new PendingPtr<std::string>(pending));
        });
        if (!started) return std::move(started).take_error();
        CV_TRY(text, pending->wait(timeouts::get(timeouts::kClipboard)));
        // Only a missing value is an error; an empty string counts as text.
        if (!text) return err("the clipboard holds no text");
        return std::move(*text);
    }

    Expected<Image> get_image() override {
        auto pending = std::make_shared<Pending<Image>>();
        auto started = app_.run_on_main_thread([pending] {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return pending->finish(std::nullopt);
            gtk_clipboard_request_image(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD), on_image,
                                        new PendingPtr<Image>(pending));
        });
        if (!started) return std::move(started).take_error();
        CV_TRY(image, pending->wait(timeouts::get(timeouts::kClipboard)));
        // The empty buffer is how image_from_pixbuf signals a pixbuf it could not convert.
        if (!image || image->rgba.empty()) return err("the clipboard holds no image");
        return std::move(*image);
    }

    Expected<void> set_text(const std::string& text) override {
        CV_TRY(set, app_.call_on_main_thread<Expected<void>>([text] { return set_text_on_main_thread(text); }));
        return set;
    }

private:
    App& app_;
};

}  // namespace

Expected<std::unique_ptr<Handle>> open_clipboard(App& app) {
    if (auto control = wayland::data_control())
        return std::unique_ptr<Handle>(std::make_unique<DataControlHandle>(std::move(control).value()));
    return open_gtk_clipboard(app);
}

Expected<std::unique_ptr<Handle>> open_gtk_clipboard(App& app) {
    // Checks up front that a display exists. The handle does not store it, and each later call
    // looks the default display up again.
    CV_TRY(has_display, app.call_on_main_thread<bool>([] { return gdk_display_get_default() != nullptr; }));
    if (!has_display) return err("no display available");
    return std::unique_ptr<Handle>(std::make_unique<GtkHandle>(app));
}

}  // namespace clipboard

namespace {

using clipboard::Handle;

constexpr std::string_view kTag = "[Clipboard] ";

void print(std::string_view line) { log::print_line(std::string(kTag) + std::string(line)); }

struct ClipboardRead {
    std::optional<std::string> text;
    std::optional<std::vector<uint8_t>> image;
    int64_t timestamp = 0;
};

Expected<ClipboardRead> read_clipboard_content(App& app, ClipboardState& state) {
    print("clipboard:read - Reading content");
    auto handle = clipboard::open_clipboard(app);
    if (!handle) return err("Failed to access clipboard: " + handle.error());
    ClipboardRead out;
    if (auto text = (*handle)->get_text()) {
        print("✅ Text content read: " + std::to_string(text->size()) + " chars");
        out.text = std::move(text).value();
    } else {
        print("No text content available");
    }
    if (auto image = (*handle)->get_image()) {
        print("✅ Image content read: " + std::to_string(image->rgba.size()) + " bytes");
        out.image = std::move(image->rgba);
    } else {
        print("No image content available");
    }
    if (out.text) {
        std::lock_guard lock(state.mutex);
        state.last_text = *out.text;
    }
    out.timestamp = static_cast<int64_t>(std::time(nullptr));
    return out;
}

Expected<Json> clipboard_read(Invocation& inv) {
    CV_TRY(state, state_arg<ClipboardState>(inv, "state"));
    CV_TRY(content, read_clipboard_content(*inv.app, *state));
    // All four keys are present in each reply: text and image are null when absent, and html is
    // null every time.
    Json out = Json::object();
    out["text"] = content.text ? Json(std::move(*content.text)) : Json();
    out["html"] = nullptr;
    out["image"] = content.image ? Json(std::move(*content.image)) : Json();
    out["timestamp"] = content.timestamp;
    return out;
}

Expected<Json> clipboard_copy(Invocation& inv) {
    CV_TRY(content, arg<std::string>(inv, "content"));
    CV_TRY(state, state_arg<ClipboardState>(inv, "state"));
    print("clipboard:copy - Setting content: " + std::to_string(content.size()) + " chars");
    auto handle = clipboard::open_clipboard(*inv.app);
    if (!handle) return err("Failed to access clipboard: " + handle.error());
    auto set = (*handle)->set_text(content);
    if (!set) return err("Failed to set clipboard content: " + set.error());
    {
        std::lock_guard lock(state->mutex);
        state->last_text = std::move(content);
        print("✅ clipboard:copy completed successfully");
    }
    return Json(true);
}

// Answers false when there is no text to paste, and an error when the clipboard cannot be opened
// or xdotool is missing or fails. The text read here is only checked and counted; the focused
// application fetches the clipboard itself when the key press arrives.
Expected<Json> clipboard_paste(Invocation& inv) {
    CV_TRY(state, state_arg<ClipboardState>(inv, "state"));
    print("clipboard:paste - Starting auto-paste operation");
    CV_TRY(content, read_clipboard_content(*inv.app, *state));
    if (!content.text) {
        print("No text content available for paste");
        return Json(false);
    }
    print("Pasting " + std::to_string(content.text->size()) + " chars to active application");
    print("Executing Linux paste via xdotool");

    // A program that runs past the time-out is killed and counts as one that failed.
    process::RunOptions options;
    // Both runs below use these options, so each program gets the full time-out for itself.
    options.timeout = timeouts::get(timeouts::kProgram);
    // Looking the tool up first lets a missing xdotool produce the install hint rather than a bare
    // launch failure.
    auto which = process::run({"which", "xdotool"}, options);
    if (!which) return err("Failed to check for xdotool: " + which.error());
    if (which->timed_out || !which->status.success())
        return err("xdotool is required for auto-paste on Linux. Please install it: sudo apt install xdotool");

    auto key = process::run({"xdotool", "key", "ctrl+v"}, options);
    if (!key) return err("Failed to execute xdotool: " + key.error());
    if (key->timed_out || !key->status.success()) {
        // A program's error output can be any bytes, so it is made valid UTF-8 before it goes into
        // the printed line and the returned error. A timed-out run gets a fixed text instead.
        std::string message = key->timed_out ? std::string("timed out") : url::to_valid_utf8(key->stderr_text);
        print("❌ Linux auto-paste failed: " + message);
        return err("Failed to paste: " + message);
    }
    print("✅ Linux auto-paste successful");
    return Json(true);
}

Expected<Json> clipboard_recheck_permissions(Invocation& inv) {
    print("Rechecking permissions");
    auto handle = clipboard::open_clipboard(*inv.app);
    if (!handle) {
        std::string message = "No clipboard access: " + handle.error();
        print("❌ " + message);
        return err(message);
    }
    auto previous = (*handle)->get_text();
    bool can_read = previous.ok();
    bool can_write = (*handle)->set_text("test_permission_check").ok();
    // Put the user's text back after the probe (an image on the clipboard is not restored).
    if (can_read && can_write) (void)(*handle)->set_text(*previous);
    if (can_read && can_write) {
        print("✅ Full clipboard access available");
        return Json(true);
    }
    std::string message = std::string("Limited clipboard access - read: ") + (can_read ? "true" : "false") +
                          ", write: " + (can_write ? "true" : "false");
    print("⚠️ " + message);
    return err(message);
}

constexpr CommandEntry kCommands[] = {
    {"clipboard_read", &clipboard_read, Pool::Blocking},
    {"clipboard_copy", &clipboard_copy, Pool::Blocking},
    {"clipboard_paste", &clipboard_paste, Pool::Blocking},
    {"clipboard_recheck_permissions", &clipboard_recheck_permissions, Pool::Blocking},
};

}  // namespace

std::span<const CommandEntry> clipboard_commands() { return kCommands; }

}  // namespace corvanta
