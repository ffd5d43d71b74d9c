#include "shell/services/image.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "shell/core/args.hpp"
#include "shell/gtk/object_watch.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "util/image_format.hpp"
#include "shell/services/resources.hpp"

namespace corvanta::image {

namespace {

constexpr std::string_view kService = "image";
namespace format = image_format;

// The number of elements of an argument that should hold bytes: a JSON array, or the compact byte
// value that a call's array of 0-255 arrives as. Read before anything is copied.
std::optional<std::size_t> byte_length(const Json* raw) {
    if (!raw) return std::nullopt;
    if (raw->is_binary()) return raw->get_binary().size();
    if (raw->is_array()) return raw->size();
    return std::nullopt;
}

uint64_t add_image(Invocation& inv, gtk::GObjectPtr<GdkPixbuf> pixbuf) {
    // Must come before the move below, which leaves `pixbuf` empty.
    gtk::watch_object(pixbuf.get());
    auto image = std::make_shared<Image>();
    image->pixbuf = std::move(pixbuf);
    return resources::table(*inv.app)->add(resources::Kind::Image, inv.window_label, std::move(image));
}

struct LoadState {
    bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    auto* state = static_cast<LoadState*>(data);
    if (!format::check_size(uint64_t(std::max(width, 0)), uint64_t(std::max(height, 0)), "")) {
        // The header lied about its size: decode a single pixel and refuse the result.
        state->too_large = true;
        gdk_pixbuf_loader_set_size(loader, 1, 1);
    }
}

Expected<gtk::GObjectPtr<GdkPixbuf>> decode(std::span<const uint8_t> bytes, std::string_view command) {
    CV_TRY(header, format::probe(bytes, command));
    std::string loader_name(format::loader_name(header.format));
    GError* raw = nullptr;
    gtk::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(loader_name.c_str(), &raw));
    gtk::GErrorPtr type_error(raw);
    if (!loader) return err(fmt::format("{}: no {} decoder: {}", command, loader_name, gtk::error_text(type_error.get())));
    LoadState state;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &state);
    raw = nullptr;
    bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw);
    gtk::GErrorPtr write_error(raw);
    raw = nullptr;
    bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
    gtk::GErrorPtr close_error(raw);
    if (!written || !closed) {
        const GError* e = write_error ? write_error.get() : close_error.get();
        return err(fmt::format("{}: the image could not be decoded: {}", command, gtk::error_text(e)));
    }
    if (state.too_large)
        return err(fmt::format("{}: the decoded image is larger than {} pixels on a side or {} pixels in all", command,
                               format::kMaxSide, format::kMaxPixels));
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded) return err(fmt::format("{}: the image could not be decoded", command));
    gtk::GObjectPtr<GdkPixbuf> out;
    if (gdk_pixbuf_get_has_alpha(decoded)) out = gtk::ref_object(decoded);
    else out.reset(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!out || gdk_pixbuf_get_bits_per_sample(out.get()) != 8 || gdk_pixbuf_get_n_channels(out.get()) != 4)
        return err(fmt::format("{}: the image could not be decoded", command));
    return out;
}

Expected<Json> make_new(Invocation& inv) {
    const std::string_view command = "image|new";
    CV_TRY(width, arg<uint64_t>(inv, "width"));
    CV_TRY(height, arg<uint64_t>(inv, "height"));
    // The size and the buffer's length are checked before the bytes are copied.
    CV_TRY_VOID(format::check_size(width, height, command));
    CV_TRY(raw, lookup_arg(inv, "rgba"));
    if (auto length = byte_length(raw)) CV_TRY_VOID(format::check_rgba(width, height, *length, command));
    CV_TRY(rgba, arg<std::vector<uint8_t>>(inv, "rgba"));
    CV_TRY_VOID(format::check_rgba(width, height, rgba.size(), command));
    int w = static_cast<int>(width), h = static_cast<int>(height);
    gtk::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h));
    if (!pixbuf) return err(fmt::format("{}: out of memory for {} × {} pixels", command, width, height));
    int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    for (int y = 0; y < h; ++y) std::memcpy(pixels + std::size_t(y) * stride, rgba.data() + std::size_t(y) * w * 4, std::size_t(w) * 4);
    return Json(add_image(inv, std::move(pixbuf)));
}

Expected<Json> from_bytes(Invocation& inv) {
    const std::string_view command = "image|from_bytes";
    if (inv.payload.is_bytes()) {
        CV_TRY(pixbuf, decode(inv.payload.bytes(), command));
        return Json(add_image(inv, std::move(pixbuf)));
    }
    // The same bound and text as a raw payload, before the bytes are copied.
    CV_TRY(raw, lookup_arg(inv, "bytes"));
    if (auto length = byte_length(raw)) CV_TRY_VOID(format::check_encoded_length(*length, command));
    CV_TRY(bytes, arg<std::vector<uint8_t>>(inv, "bytes"));
    CV_TRY(pixbuf, decode(bytes, command));
    return Json(add_image(inv, std::move(pixbuf)));
}

Expected<Json> from_path(Invocation& inv) {
    const std::string_view command = "image|from_path";
    CV_TRY(path, arg<std::string>(inv, "path"));
    CV_TRY(bytes, format::read_image_file(path, command));
    CV_TRY(pixbuf, decode(bytes, command));
    return Json(add_image(inv, std::move(pixbuf)));
}

Expected<Json> rgba(Invocation& inv) {
    CV_TRY(rid, arg<uint64_t>(inv, "rid"));
    CV_TRY(found, find(*inv.app, rid, "image|rgba"));
    GdkPixbuf* p = found->pixbuf.get();
    int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p), stride = gdk_pixbuf_get_rowstride(p);
    const guchar* pixels = gdk_pixbuf_read_pixels(p);
    // Written as text directly: a large image would otherwise be a large tree of JSON numbers.
    std::string text;
    // A byte needs at most three digits and a comma, hence 4 characters for each of 4 channels,
    // plus the brackets. One pixel reserves 18, and "[255,255,255,255]" uses 17.
    text.reserve(std::size_t(w) * h * 4 * 4 + 2);
    text.push_back('[');
    for (int y = 0; y < h; ++y) {
        const guchar* row = pixels + std::size_t(y) * stride;
        // Stops at w * 4 so that padding at the end of a row does not reach the page.
        for (int x = 0; x < w * 4; ++x) {
            if (text.size() > 1) text.push_back(',');
            fmt::format_to(std::back_inserter(text), "{}", unsigned(row[x]));
        }
    }
    text.push_back(']');
    // The answer travels in this field, so the returned Json is left null.
    inv.result_json_text = std::move(text);
    return Json();
}

Expected<Json> size(Invocation& inv) {
    CV_TRY(rid, arg<uint64_t>(inv, "rid"));
    CV_TRY(found, find(*inv.app, rid, "image|size"));
    Json out = Json::object();
    out["width"] = gdk_pixbuf_get_width(found->pixbuf.get());
    out["height"] = gdk_pixbuf_get_height(found->pixbuf.get());
    return out;
}

}  // namespace

// Tells an unknown id from an id of another kind of resource, with a separate error for each. The
// shared pointer keeps the image alive for the caller even if its table entry is removed
// meanwhile.
Expected<std::shared_ptr<Image>> find(App& app, uint64_t rid, std::string_view command) {
    auto t = resources::table(app);
    if (!t || !t->contains(rid)) return err(resources::not_found(rid));
    auto image = t->get<Image>(rid, resources::Kind::Image);
    if (!image) return err(fmt::format("{}: resource {} is not an image", command, rid));
    return image;
}

void install(ipc::PlatformCommands& commands) {
    commands.register_body(kService, "new", Pool::Worker, make_new);
    commands.register_body(kService, "from_bytes", Pool::Worker, from_bytes);
    commands.register_body(kService, "from_path", Pool::Worker, from_path);
    commands.register_body(kService, "rgba", Pool::Worker, rgba);
    commands.register_body(kService, "size", Pool::Worker, size);
}

}  // namespace corvanta::image
