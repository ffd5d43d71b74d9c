/*
 * Asks a Wayland compositor for its outputs and copies one of them into memory. list_outputs and
 * capture each open a Session, which binds the globals in a first round trip and collects the
 * outputs' properties in a second. Events are handled while dispatch_until runs: the listeners
 * store what they receive in OutputInfo or FrameState, and the waiting code tests those fields.
 * capture then lends the compositor a SharedMemory buffer of the described size, waits for the
 * copy and converts it to RGBA. Protocol objects must be destroyed before the display connection.
 */
#include "capture/wayland.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "util/unique_fd.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace corvanta::capture::wayland {

namespace {

using Clock = std::chrono::steady_clock;
// The limit of one dispatch_until call, not of a whole capture: connect makes two such waits and
// capture adds two more.
constexpr std::chrono::milliseconds kCompositorTimeout{5000};

// The destroy function is part of the type, so a Handle stores only the object's pointer.
template <class T, void (*Destroy)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p) Destroy(p);
    }
};
template <class T, void (*Destroy)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Destroy>>;

using Display = Handle<wl_display, wl_display_disconnect>;
using Registry = Handle<wl_registry, wl_registry_destroy>;
using Shm = Handle<wl_shm, wl_shm_destroy>;
using ShmPool = Handle<wl_shm_pool, wl_shm_pool_destroy>;
using Buffer = Handle<wl_buffer, wl_buffer_destroy>;
using OutputManager = Handle<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy>;
using XdgOutput = Handle<zxdg_output_v1, zxdg_output_v1_destroy>;
using CopyManager = Handle<zwlr_screencopy_manager_v1, zwlr_screencopy_manager_v1_destroy>;
using Frame = Handle<zwlr_screencopy_frame_v1, zwlr_screencopy_frame_v1_destroy>;

// The release request, which tells the compositor that the client is done with the output, exists
// only from a certain wl_output version. For an object bound at an older one, just the local proxy
// is destroyed.
void release_output(wl_output* o) {
    if (wl_output_get_version(o) >= WL_OUTPUT_RELEASE_SINCE_VERSION) wl_output_release(o);
    else wl_output_destroy(o);
}
using Output = Handle<wl_output, release_output>;

// What the listeners collect about one output. They are given its address, so it is held by
// unique_ptr and stays put when outputs_ grows. `xdg` is declared after `output` and so is
// destroyed before the output it describes.
struct OutputInfo {
    Output output;
    XdgOutput xdg;
    std::string name;
    int32_t x = 0, y = 0;                    // wl_output geometry
    int32_t mode_width = 0, mode_height = 0;  // current mode, physical pixels
    int32_t scale = 1;
    int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    // Set by either logical event; screens() then uses the logical_ fields instead of the mode.
    bool has_logical = false;
    int32_t logical_x = 0, logical_y = 0, logical_width = 0, logical_height = 0;
};

// One connection with the globals the capture needs.
class Session {
public:
    static Expected<std::unique_ptr<Session>> connect() {
        // On the heap because the registry listener keeps this address, which must stay the same
        // when the session is handed to the caller.
        auto s = std::unique_ptr<Session>(new Session());
        s->display_.reset(wl_display_connect(nullptr));
        if (!s->display_) return err(fmt::format("cannot connect to the Wayland display ({})", std::strerror(errno)));
        s->registry_.reset(wl_display_get_registry(s->display_.get()));
        wl_registry_add_listener(s->registry_.get(), &kRegistryListener, s.get());
        // The globals are announced during this wait and on_global binds them. The xdg-output
        // objects can only be made afterwards, since the output manager may be announced after the
        // outputs.
        CV_TRY_VOID(s->roundtrip());
        // A second round trip delivers the outputs' own events (and the xdg-output ones).
        for (auto& o : s->outputs_) s->attach_xdg_output(*o);
        CV_TRY_VOID(s->roundtrip());
        return s;
    }

    ~Session() {
        // Objects go before the display connection.
        outputs_.clear();
        copy_manager_.reset();
        output_manager_.reset();
        shm_.reset();
        registry_.reset();
        // Destroying objects only queues requests; the flush tries to send them before the
        // display_ member disconnects.
        if (display_) wl_display_flush(display_.get());
    }

    wl_display* display() const { return display_.get(); }
    wl_shm* shm() const { return shm_.get(); }
    zwlr_screencopy_manager_v1* copy_manager() const { return copy_manager_.get(); }
    const std::vector<std::unique_ptr<OutputInfo>>& outputs() const { return outputs_; }

    // Entry i describes outputs_[i]; capture relies on this to get from a screen back to its
    // output.
    std::vector<Screen> screens() const {
        std::vector<Screen> out;
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            const OutputInfo& o = *outputs_[i];
            Screen s;
            // The made-up name depends only on the position, so a later session that sees the
            // outputs in the same order gives the same name.
            s.name = o.name.empty() ? fmt::format("output-{}", i) : o.name;
            if (o.has_logical) {
                s.x = o.logical_x;
                s.y = o.logical_y;
                s.width = static_cast<uint32_t>(std::max(o.logical_width, 0));
                s.height = static_cast<uint32_t>(std::max(o.logical_height, 0));
            } else {
                // Without xdg-output: the mode divided by the scale, turned by the transform.
                bool turned = o.transform % 2 == 1;
                // Odd transforms are quarter turns and swap the sides: a 3840x2160 mode with scale
                // 2 and transform 1 is listed as 1080x1920.
                int32_t w = turned ? o.mode_height : o.mode_width;
                int32_t h = turned ? o.mode_width : o.mode_height;
                // A scale of 0 or less counts as 1, which keeps the divisions below valid.
                int32_t scale = o.scale > 0 ? o.scale : 1;
                s.x = o.x;
                s.y = o.y;
                s.width = static_cast<uint32_t>(std::max(w / scale, 0));
                s.height = static_cast<uint32_t>(std::max(h / scale, 0));
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    // Dispatches events until `done()` holds, the compositor reports an error or time runs out.
    Expected<void> dispatch_until(const std::function<bool()>& done) {
        wl_display* d = display_.get();
        // One deadline for the whole wait, so a steady stream of unrelated events does not extend
        // it.
        auto deadline = Clock::now() + kCompositorTimeout;
        while (!done()) {
            // prepare_read refuses while events are queued, so these are dispatched first. One of
            // them may already satisfy `done`, and polling then could wait for input that never
            // comes. Once prepare_read succeeds, each way out must either read or cancel.
            while (wl_display_prepare_read(d) != 0) {
                if (wl_display_dispatch_pending(d) < 0) return connection_error();
                if (done()) return {};
            }
            // Requests must leave before the wait, or the compositor has nothing to answer. EAGAIN
            // means the socket is full for now; the next pass flushes again.
            if (wl_display_flush(d) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(d);
                return connection_error();
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                wl_display_cancel_read(d);
                return err("the compositor did not answer in time");
            }
            pollfd p{wl_display_get_fd(d), POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno != EINTR) {
                wl_display_cancel_read(d);
                return err(fmt::format("poll failed ({})", std::strerror(errno)));
            }
            // A timeout or an interrupting signal gives up the announced read and starts over; the
            // next pass finds out whether the deadline has passed.
            if (n <= 0) {
                wl_display_cancel_read(d);
                continue;
            }
            // Reading only queues the events; the dispatch after it runs the listeners that change
            // what `done` looks at.
            if (wl_display_read_events(d) < 0) return connection_error();
            if (wl_display_dispatch_pending(d) < 0) return connection_error();
        }
        return {};
    }

    // The compositor answers a sync after handling the requests sent before it, so when `done`
    // turns true, the events those requests caused have been dispatched too.
    Expected<void> roundtrip() {
        bool done = false;
        wl_callback* callback = wl_display_sync(display_.get());
        // Static because libwayland keeps the pointer to the listener instead of copying it.
        static const wl_callback_listener listener{[](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(callback, &listener, &done);
        auto r = dispatch_until([&] { return done; });
        // Needed on failure too: the callback still points at the local `done`, which ends with
        // this function.
        wl_callback_destroy(callback);
        return r;
    }

private:
    Session() = default;

    // Called after a libwayland call has failed. EPROTO means the compositor rejected a request,
    // and the message then names the interface concerned; other codes are plain errno values.
    Error connection_error() {
        int code = wl_display_get_error(display_.get());
        uint32_t id = 0;
        const wl_interface* iface = nullptr;
        uint32_t protocol_code = wl_display_get_protocol_error(display_.get(), &iface, &id);
        if (code == EPROTO && iface) {
            return err(fmt::format("the compositor reported a protocol error on {} (code {})", iface->name,
                                   protocol_code));
        }
        // Without a recorded error the connection is reported as a broken pipe rather than as
        // "Success".
        return err(fmt::format("the Wayland connection failed ({})", std::strerror(code ? code : EPIPE)));
    }

    void attach_xdg_output(OutputInfo& o) {
        // Without the manager nothing is attached, has_logical stays false and screens() works
        // from the mode.
        if (!output_manager_ || o.xdg) return;
        o.xdg.reset(zxdg_output_manager_v1_get_xdg_output(output_manager_.get(), o.output.get()));
        zxdg_output_v1_add_listener(o.xdg.get(), &kXdgOutputListener, &o);
    }

    // Runs once per announced global, inside connect's round trips. Interfaces not named here are
    // ignored, and a pointer left null later tells capture or list_outputs that the feature is
    // absent.
    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* s = static_cast<Session*>(data);
        std::string_view iface(interface);
        if (iface == wl_shm_interface.name) {
            s->shm_.reset(static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
        } else if (iface == wl_output_interface.name) {
            auto o = std::make_unique<OutputInfo>();
            // Versions are capped at the highest one the listener has handlers for, so no event
            // arrives that it lacks. An older compositor gets its own lower version and simply
            // sends fewer events.
            o->output.reset(
                static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u))));
            // The listener gets the OutputInfo itself, not its slot in the vector; moving the
            // unique_ptr below leaves that address valid.
            wl_output_add_listener(o->output.get(), &kOutputListener, o.get());
            s->outputs_.push_back(std::move(o));
        } else if (iface == zxdg_output_manager_v1_interface.name) {
            s->output_manager_.reset(static_cast<zxdg_output_manager_v1*>(
                wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u))));
        } else if (iface == zwlr_screencopy_manager_v1_interface.name) {
            s->copy_manager_.reset(static_cast<zwlr_screencopy_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u))));
        }
    }
    // Nothing is erased, so positions in outputs_ stay stable while the session lives.
    static void on_global_remove(void*, wl_registry*, uint32_t) {}

    static constexpr wl_registry_listener kRegistryListener{&on_global, &on_global_remove};

    static constexpr wl_output_listener kOutputListener{
        .geometry = [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                       int32_t transform) {
            auto* o = static_cast<OutputInfo*>(data);
            o->x = x;
            o->y = y;
            o->transform = transform;
        },
        .mode = [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
            // An output may report modes it is not using; only the current one gives the size on
            // screen.
            if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
            auto* o = static_cast<OutputInfo*>(data);
            o->mode_width = width;
            o->mode_height = height;
        },
        .done = [](void*, wl_output*) {},
        .scale = [](void* data, wl_output*, int32_t factor) { static_cast<OutputInfo*>(data)->scale = factor; },
        .name =
            [](void* data, wl_output*, const char* name) {
                auto* o = static_cast<OutputInfo*>(data);
                // Fills the name only when it is still empty, while the xdg-output handler
                // overwrites it. The xdg-output name therefore wins in either order of arrival.
                if (o->name.empty()) o->name = name;
            },
        .description = [](void*, wl_output*, const char*) {},
    };

    static constexpr zxdg_output_v1_listener kXdgOutputListener{
        .logical_position =
            [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
                auto* o = static_cast<OutputInfo*>(data);
                o->logical_x = x;
                o->logical_y = y;
                o->has_logical = true;
            },
        .logical_size =
            [](void* data, zxdg_output_v1*, int32_t w, int32_t h) {
                auto* o = static_cast<OutputInfo*>(data);
                o->logical_width = w;
                o->logical_height = h;
                o->has_logical = true;
            },
        .done = [](void*, zxdg_output_v1*) {},
        .name = [](void* data, zxdg_output_v1*, const char* name) { static_cast<OutputInfo*>(data)->name = name; },
        .description = [](void*, zxdg_output_v1*, const char*) {},
    };

    Display display_;
    Registry registry_;
    Shm shm_;
    OutputManager output_manager_;
    CopyManager copy_manager_;
    std::vector<std::unique_ptr<OutputInfo>> outputs_;
};

// What the compositor says about one frame.
struct FrameState {
    struct Layout {
        uint32_t format = 0, width = 0, height = 0, stride = 0;
    };
    // Stays empty until a buffer event carries a format that shm_format_layout knows; later events
    // do not replace it.
    std::optional<Layout> layout;  // the first shared-memory layout this program can read
    // Looked at only when `layout` is empty, to name the format in the error message.
    std::optional<uint32_t> first_unreadable_format;
    // True once no more buffer events are expected, so that a layout can be chosen.
    bool buffers_described = false;
    uint32_t flags = 0;
    bool ready = false;
    bool failed = false;
};

constexpr zwlr_screencopy_frame_v1_listener kFrameListener{
    .buffer =
        [](void* data, zwlr_screencopy_frame_v1* frame, uint32_t format, uint32_t width, uint32_t height,
           uint32_t stride) {
            auto* f = static_cast<FrameState*>(data);
            if (!f->layout && shm_format_layout(format)) f->layout = FrameState::Layout{format, width, height, stride};
            else if (!f->first_unreadable_format) f->first_unreadable_format = format;
            // Before version 3 the one buffer event is all there is.
            if (zwlr_screencopy_frame_v1_get_version(frame) < 3) f->buffers_described = true;
        },
    .flags = [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) { static_cast<FrameState*>(data)->flags = flags; },
    .ready = [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t,
                uint32_t) { static_cast<FrameState*>(data)->ready = true; },
    .failed = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->failed = true; },
    .damage = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
    .buffer_done = [](void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->buffers_described = true; },
};

// Memory shared with the compositor: it receives the descriptor and writes the pixels, and this
// process reads them through its own mapping.
class SharedMemory {
public:
    static Expected<SharedMemory> create(std::size_t size) {
        UniqueFd fd(::memfd_create("corvanta-screencopy", MFD_CLOEXEC));
        if (fd.get() < 0) return err(fmt::format("memfd_create failed ({})", std::strerror(errno)));
        // A new memfd has length 0, and touching mapped pages beyond the end of the file raises
        // SIGBUS, so it is sized before it is mapped.
        if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
            return err(fmt::format("cannot size the shared buffer ({})", std::strerror(errno)));
        }
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (p == MAP_FAILED) return err(fmt::format("cannot map the shared buffer ({})", std::strerror(errno)));
        return SharedMemory(std::move(fd), static_cast<uint8_t*>(p), size);
    }
    // The source is left with a null pointer, so only one object unmaps the region.
    SharedMemory(SharedMemory&& o) noexcept
        : fd_(std::move(o.fd_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    SharedMemory& operator=(SharedMemory&&) = delete;
    // Unmaps first; the descriptor closes after.
    ~SharedMemory() {
        if (data_) ::munmap(data_, size_);
    }
    int fd() const { return fd_.get(); }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    SharedMemory(UniqueFd fd, uint8_t* data, std::size_t size) : fd_(std::move(fd)), data_(data), size_(size) {}
    UniqueFd fd_;
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The first character goes into the lowest byte: 'A', 'B', '2', '4' gives 0x34324241.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

}  // namespace

// The single list of readable formats: the buffer listener uses it to choose a layout and capture
// to convert the pixels, so a format added here works in both places.
Expected<PackedFormat> shm_format_layout(uint32_t format) {
    // Little-endian packed values; the alpha (or padding) bits are ignored: a screen is opaque.
    auto packed = [](unsigned bpp, uint32_t r, uint32_t g, uint32_t b) {
        // alpha_mask keeps its default of 0, which makes append_packed_rows write 255 for each
        // pixel.
        PackedFormat f;
        f.bits_per_pixel = bpp;
        f.msb_first = false;
        f.red_mask = r;
        f.green_mask = g;
        f.blue_mask = b;
        return f;
    };
    switch (format) {
        // These two have small numbers of their own in wl_shm; the other formats use their
        // four-character codes.
        case WL_SHM_FORMAT_ARGB8888:
        case WL_SHM_FORMAT_XRGB8888: return packed(32, 0xff0000, 0xff00, 0xff);
        case fourcc('A', 'B', '2', '4'):
        case fourcc('X', 'B', '2', '4'): return packed(32, 0xff, 0xff00, 0xff0000);
        // Ten bits per colour: red in bits 20 to 29, green in 10 to 19 and blue in 0 to 9. The
        // conversion keeps the top 8 of each.
        case fourcc('A', 'R', '3', '0'):
        case fourcc('X', 'R', '3', '0'): return packed(32, 0x3ff00000, 0xffc00, 0x3ff);
        case fourcc('A', 'B', '3', '0'):
        case fourcc('X', 'B', '3', '0'): return packed(32, 0x3ff, 0xffc00, 0x3ff00000);
        case fourcc('R', 'G', '2', '4'): return packed(24, 0xff0000, 0xff00, 0xff);
        case fourcc('B', 'G', '2', '4'): return packed(24, 0xff, 0xff00, 0xff0000);
        case fourcc('R', 'G', '1', '6'): return packed(16, 0xf800, 0x7e0, 0x1f);
        case fourcc('B', 'G', '1', '6'): return packed(16, 0x1f, 0x7e0, 0xf800);
        default: return err(fmt::format("unsupported buffer format {:#010x}", format));
    }
}

Expected<Outputs> list_outputs() {
    CV_TRY(session, Session::connect());
    Outputs out;
    // Copies plain values out, since the session and its outputs end with this function.
    out.screens = session->screens();
    out.screencopy = session->copy_manager() != nullptr;
    return out;
}

// `screens` may come from an earlier connection, so the outputs are collected afresh and the
// wanted one is looked up again.
Expected<Image> capture(std::span<const Screen> screens, std::size_t index) {
    if (index >= screens.size()) return err("no such screen");
    CV_TRY(session, Session::connect());
    if (!session->copy_manager()) return err("the compositor does not offer the wlroots screen-copy protocol");
    if (!session->shm()) return err("the compositor offers no shared-memory buffers");
    // The same output as listed: by name, else by position.
    auto current = session->screens();
    const OutputInfo* target = nullptr;
    for (std::size_t i = 0; i < current.size() && !target; ++i) {
        if (current[i].name == screens[index].name) target = session->outputs()[i].get();
    }
    // Position is only the fallback, as outputs may be announced in another order this time.
    if (!target && index < session->outputs().size()) target = session->outputs()[index].get();
    if (!target) return err("the output is gone");

    // Declared before `frame`, so the frame, whose listener writes here, is destroyed first on
    // each return.
    FrameState state;
    // The 0 leaves the mouse pointer out of the picture.
    Frame frame(zwlr_screencopy_manager_v1_capture_output(session->copy_manager(), 0, target->output.get()));
    zwlr_screencopy_frame_v1_add_listener(frame.get(), &kFrameListener, &state);
    // The buffer must match what the compositor describes, so nothing is allocated before the
    // description is complete.
    CV_TRY_VOID(session->dispatch_until([&] { return state.buffers_described || state.failed; }));
    if (state.failed) return err("the compositor could not copy the output");
    if (!state.layout) {
        // With no layout chosen, a stored format is one that shm_format_layout refuses, so this
        // call yields its error text.
        if (state.first_unreadable_format) return shm_format_layout(*state.first_unreadable_format).take_error();
        return err("the compositor offered no shared-memory buffer for the copy");
    }
    const auto layout = *state.layout;
    // Rules out the zero sizes that mmap would reject. The exact test of the stride against the
    // bytes per pixel is left to append_packed_rows.
    if (layout.width == 0 || layout.height == 0 || layout.stride < layout.width) {
        return err("the compositor described an empty buffer");
    }
    // The stride, not the width, sets the size, because rows may be padded: 1080 rows of 7680
    // bytes take 8294400 bytes.
    std::size_t size = static_cast<std::size_t>(layout.stride) * layout.height;
    CV_TRY(memory, SharedMemory::create(size));
    // Pool and buffer are declared after `memory` and go before it. The pool covers exactly this
    // one buffer, hence offset 0 below.
    ShmPool pool(wl_shm_create_pool(session->shm(), memory.fd(), static_cast<int32_t>(size)));
    Buffer buffer(wl_shm_pool_create_buffer(pool.get(), 0, static_cast<int32_t>(layout.width),
                                            static_cast<int32_t>(layout.height), static_cast<int32_t>(layout.stride),
                                            layout.format));
    zwlr_screencopy_frame_v1_copy(frame.get(), buffer.get());
    // The pixels are complete only at the ready event; reading `memory` earlier could show a
    // partly written picture.
    CV_TRY_VOID(session->dispatch_until([&] { return state.ready || state.failed; }));
    if (state.failed) return err("the compositor could not copy the output");

    CV_TRY(format, shm_format_layout(layout.format));
    Image image;
    image.width = layout.width;
    image.height = layout.height;
    // Room for four bytes per pixel, counting row padding as pixels: an upper bound that lets the
    // rows be appended without reallocation.
    image.rgba.reserve(size / (format.bits_per_pixel / 8) * 4);
    CV_TRY_VOID(append_packed_rows(memory.bytes(), layout.stride, layout.width, layout.height, format, image.rgba));
    // The buffer is the output's own pixels: upright first, then as the user sees them.
    if (state.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) flip_rows(image);
    // Skipped for an upright output, because untransform_output returns a full copy even when
    // there is nothing to undo.
    if (target->transform != WL_OUTPUT_TRANSFORM_NORMAL) image = untransform_output(image, target->transform);
    return image;
}

}  // namespace corvanta::capture::wayland
