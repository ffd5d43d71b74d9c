/*
 * Grabs key combinations on an X11 root window and calls a handler when one is pressed or
 * released. A public call parses its text on the caller's thread, then queues a task and waits
 * while the single event thread carries it out; the first such call opens the display and starts
 * that thread. The event thread alternates between queued tasks and X events, and it alone touches
 * the list of grabs once it runs. X reports a refused grab asynchronously, through a process-wide
 * error handler, so errors are collected per display and read back after a sync.
 */
#include "shell/services/backends/x11_shortcuts.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/core/log.hpp"
#include "util/env.hpp"
#include "util/unique_fd.hpp"

// Xlib last: its macros (None, Bool, True, KeyPress, ...) must not reach the headers above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace corvanta::global_shortcut {

namespace {

constexpr std::string_view kTarget = "corvanta::shell::services::global_shortcut";
// The modifiers that tell shortcuts apart. CapsLock and NumLock stay out, so a press with Control
// and CapsLock, state 4 | 2 = 6, is reduced to 4 and still matches a Control shortcut.
constexpr unsigned kModMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// ---- the process-wide Xlib error handler --------------------------------------------------

// Errors on the service's displays are recorded per display; errors on any other display go to
// the handler that was installed before ours (GDK's, or Xlib's default).
struct ErrorRouting {
    // Guards both fields below: the error handler can run on whichever thread is using Xlib.
    std::mutex mutex;
    std::map<Display*, int> first_error;  // 0: none since the last reset
    XErrorHandler previous = nullptr;
};

ErrorRouting& error_routing() {
    // Never destroyed, because Xlib may call the error handler right up to the end of the process,
    // after static destructors have begun.
    static auto* r = new ErrorRouting();
    return *r;
}

int on_x_error(Display* display, XErrorEvent* event) {
    auto& r = error_routing();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.first_error.find(display);
        // A display listed in the map is one of ours: its error is kept and goes no further.
        // Xlib's default handler would end the process, and a refused grab must not do that.
        if (it != r.first_error.end()) {
            // Keeps the first error only; a later one from the same batch of requests does not
            // overwrite it.
            if (it->second == 0) it->second = event->error_code;
            return 0;
        }
        previous = r.previous;
    }
    // Called after the mutex is released, since the earlier handler is foreign code and the mutex
    // is not recursive.
    return previous ? previous(display, event) : 0;
}

// Puts our handler in place (again, if someone replaced it since) and remembers the one before.
void ensure_error_handler() {
    XErrorHandler before = XSetErrorHandler(&on_x_error);
    // Leaves `previous` as it is when our handler was already in place. Storing it would make the
    // handler its own predecessor, and an error on a foreign display would then recurse without
    // end.
    if (before == &on_x_error) return;
    auto& r = error_routing();
    std::lock_guard lock(r.mutex);
    r.previous = before;
}

void track_display(Display* d) {
    auto& r = error_routing();
    std::lock_guard lock(r.mutex);
    // The entry itself marks the display as ours; the value 0 means no error so far.
    r.first_error[d] = 0;
}

void untrack_display(Display* d) {
    auto& r = error_routing();
    std::lock_guard lock(r.mutex);
    r.first_error.erase(d);
}

// The first error recorded for `d` since the last call, and reset.
int take_error(Display* d) {
    auto& r = error_routing();
    std::lock_guard lock(r.mutex);
    auto it = r.first_error.find(d);
    if (it == r.first_error.end()) return 0;
    return std::exchange(it->second, 0);
}

// ---- keys -------------------------------------------------------------------------------------

KeySym keysym_for(Key key) {
    auto k = static_cast<int>(key);
    // The range cases rely on Key listing each run without gaps and in order, as the X keysyms do:
    // Key::C is 2 past Key::A and gives XK_a + 2, which is XK_c. Reordering the enumerators would
    // silently map keys wrongly.
    if (key >= Key::A && key <= Key::Z) return XK_a + (k - static_cast<int>(Key::A));
    if (key >= Key::Digit0 && key <= Key::Digit9) return XK_0 + (k - static_cast<int>(Key::Digit0));
    if (key >= Key::F1 && key <= Key::F24) return XK_F1 + (k - static_cast<int>(Key::F1));
    if (key >= Key::Numpad0 && key <= Key::Numpad9) return XK_KP_0 + (k - static_cast<int>(Key::Numpad0));
    switch (key) {
        case Key::Minus: return XK_minus;
        case Key::Equal: return XK_equal;
        case Key::BracketLeft: return XK_bracketleft;
        case Key::BracketRight: return XK_bracketright;
        case Key::Semicolon: return XK_semicolon;
        case Key::Quote: return XK_apostrophe;
        case Key::Comma: return XK_comma;
        case Key::Period: return XK_period;
        case Key::Slash: return XK_slash;
        case Key::Backslash: return XK_backslash;
        case Key::Backquote: return XK_grave;
        case Key::Up: return XK_Up;
        case Key::Down: return XK_Down;
        case Key::Left: return XK_Left;
        case Key::Right: return XK_Right;
        case Key::Tab: return XK_Tab;
        case Key::End: return XK_End;
        case Key::Escape: return XK_Escape;
        case Key::Home: return XK_Home;
        case Key::PageUp: return XK_Page_Up;
        case Key::PageDown: return XK_Page_Down;
        case Key::Insert: return XK_Insert;
        case Key::Delete: return XK_Delete;
        case Key::Backspace: return XK_BackSpace;
        case Key::Enter: return XK_Return;
        case Key::Space: return XK_space;
        case Key::CapsLock: return XK_Caps_Lock;
        case Key::NumLock: return XK_Num_Lock;
        case Key::ScrollLock: return XK_Scroll_Lock;
        case Key::Pause: return XK_Pause;
        case Key::PrintScreen: return XK_Print;
        case Key::NumpadAdd: return XK_KP_Add;
        case Key::NumpadDivide: return XK_KP_Divide;
        case Key::NumpadMultiply: return XK_KP_Multiply;
        case Key::NumpadSubtract: return XK_KP_Subtract;
        case Key::NumpadDecimal: return XK_KP_Decimal;
        case Key::NumpadEnter: return XK_KP_Enter;
        case Key::NumpadEqual: return XK_KP_Equal;
        case Key::VolumeUp: return XF86XK_AudioRaiseVolume;
        case Key::VolumeDown: return XF86XK_AudioLowerVolume;
        case Key::VolumeMute: return XF86XK_AudioMute;
        // X has one key for play and play/pause.
        case Key::MediaPlay: return XF86XK_AudioPlay;
        case Key::MediaPlayPause: return XF86XK_AudioPlay;
        case Key::MediaPause: return XF86XK_AudioPause;
        case Key::MediaStop: return XF86XK_AudioStop;
        case Key::MediaTrackNext: return XF86XK_AudioNext;
        case Key::MediaTrackPrev: return XF86XK_AudioPrev;
        // do_register turns NoSymbol into a "no key code" error, so a key missing from this switch
        // is refused and never grabbed.
        default: return NoSymbol;
    }
}

unsigned x_modifiers(uint8_t modifiers) {
    unsigned m = 0;
    if (modifiers & kShift) m |= ShiftMask;
    if (modifiers & kControl) m |= ControlMask;
    if (modifiers & kAlt) m |= Mod1Mask;
    if (modifiers & kSuper) m |= Mod4Mask;
    return m;
}

// The modifier bit that NumLock sets on this keyboard (Mod2 on nearly every layout).
unsigned find_numlock_mask(Display* d) {
    KeyCode numlock = XKeysymToKeycode(d, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(d);
    unsigned mask = 0;
    // Unused slots of the modifier map hold 0, so a keyboard without a NumLock key (key code 0)
    // must skip the search or it would match an empty slot.
    if (map && numlock != 0) {
        for (int mod = 0; mod < 8 && mask == 0; ++mod)
            for (int j = 0; j < map->max_keypermod; ++j)
                if (map->modifiermap[mod * map->max_keypermod + j] == numlock) {
                    // The map has 8 rows of max_keypermod key codes, one row per modifier bit.
                    // With 4 codes per row, NumLock at index 16 is in row 4, and 1 << 4 = 16 is
                    // Mod2Mask.
                    mask = 1u << mod;
                    break;
                }
    }
    if (map) XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

// ---- RAII -------------------------------------------------------------------------------------

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A busy X server now and then resets a new connection before its setup; try a few times.
DisplayPtr open_display(const std::string& name) {
    // Three attempts with at most two pauses, so 100 ms of sleep in the worst case. start_locked
    // calls this with start_mutex_ held, so other callers wait that long too.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (DisplayPtr d{XOpenDisplay(name.c_str())}) return d;
    }
    return nullptr;
}

// Wakes the event thread out of poll. Signals add up in the eventfd's counter and one read clears
// them all, which is enough because run_requests takes the whole queue each time. A signal sent
// before poll begins is not lost: the descriptor stays readable until drained.
class EventFd {
public:
    // A failure leaves a negative descriptor, which start_locked checks before it starts the
    // thread.
    EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    int fd() const { return fd_.get(); }
    void signal() const {
        uint64_t one = 1;
        [[maybe_unused]] auto n = write(fd_.get(), &one, sizeof one);
    }
    void drain() const {
        uint64_t value;
        [[maybe_unused]] auto n = read(fd_.get(), &value, sizeof value);
    }

private:
    UniqueFd fd_;
};

// ---- the service ------------------------------------------------------------------------------

struct Grab {
    Accelerator accelerator;
    std::string text;  // to_text(accelerator)
    // Follows the keyboard mapping: on_mapping looks it up again, and sets 0 when the new mapping
    // has no such key.
    KeyCode keycode = 0;
    unsigned mods = 0;  // X modifier mask
    // Shared so that a running call can hold its own reference while the entry is erased.
    std::shared_ptr<Handler> handler;
    bool down = false;  // pressed and not yet released (auto-repeat presses are dropped)
};

class X11Service final : public Service {
public:
    explicit X11Service(std::string display_name) : display_name_(std::move(display_name)) {}

    ~X11Service() override {
        {
            std::lock_guard lock(start_mutex_);
            stopping_ = true;
        }
        if (thread_.joinable()) {
            // The event thread may be asleep in poll without a timeout; without this signal the
            // join would not return.
            wake_.signal();
            thread_.join();
        }
        // Done after the join, when no X call can be running on the event thread, and before
        // display_ closes. Once closed, the address could be reused by another display, whose
        // errors would then be swallowed.
        if (display_) untrack_display(display_.get());
    }

    Expected<void> register_shortcut(const std::string& text, Handler handler) override {
        CV_TRY(accelerator, parse_accelerator(text));
        return run<Expected<void>>([&]() { return do_register(text, accelerator, std::move(handler)); });
    }

    Expected<void> unregister_shortcut(const std::string& text) override {
        CV_TRY(accelerator, parse_accelerator(text));
        return run<Expected<void>>([&]() { return do_unregister(text, accelerator); });
    }

    // Goes through the event thread like the other calls, so it too opens the display and starts
    // the thread if needed. If that start fails, run returns an error and the answer is false.
    bool is_registered(const std::string& text) override {
        auto accelerator = parse_accelerator(text);
        if (!accelerator) return false;
        auto r = run<Expected<void>>([&]() -> Expected<void> {
            if (find(*accelerator)) return {};
            return err("not registered");
        });
        return r.ok();
    }

private:
    // Carries out `fn` on the event thread and returns its result.
    template <class R>
    R run(std::function<R()> fn) {
        // A handler runs on the event thread and may call the service. Queuing its request would
        // make the thread wait for itself, so the function runs at once instead.
        if (std::this_thread::get_id() == thread_id_.load()) return fn();
        // The queue holds its own reference: the task may still be finishing after the caller
        // has its answer.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        {
            // The lock covers both the start check and the push. loop sets stopping_ under the
            // same lock, so a task is either refused here or is in the queue before the thread's
            // last pass.
            std::lock_guard lock(start_mutex_);
            if (auto started = start_locked(); !started) return R(std::move(started).take_error());
            std::lock_guard qlock(queue_mutex_);
            queue_.emplace_back([task] { (*task)(); });
        }
        wake_.signal();
        // The thread runs every queued request before it ends, so the future is always set.
        return future.get();
    }

    Expected<void> start_locked() {
        // Must come before the joinable test: a thread whose loop has ended stays joinable until
        // it is joined, and a task queued for it would never be answered.
        if (stopping_) return err("the global-shortcut service has stopped");
        if (thread_.joinable()) return {};
        std::string name = display_name_;
        // An empty name means DISPLAY, read at each attempt to start. A failed start leaves no
        // thread and does not set stopping_, so the next call tries again.
        if (name.empty()) {
            name = env_value("DISPLAY").value_or(std::string());
            if (name.empty()) return err("global shortcuts need an X11 display, and DISPLAY is not set");
        }
        if (wake_.fd() < 0) return err("global shortcuts are not available: no eventfd for the service thread");
        DisplayPtr display = open_display(name);
        if (!display) return err(fmt::format("global shortcuts need an X11 display, and \"{}\" cannot be opened", name));
        // Tracked before any further request is made, so that an error on this connection already
        // counts as ours.
        track_display(display.get());
        ensure_error_handler();
        display_ = std::move(display);
        Display* d = display_.get();
        root_ = DefaultRootWindow(d);
        Bool supported = False;
        // Held keys then repeat as presses only, without a release before each.
        XkbSetDetectableAutoRepeat(d, True, &supported);
        numlock_mask_ = find_numlock_mask(d);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "global-shortcut");
            loop();
        });
        // Requests reach the thread only after this, so it never sees the id unset.
        thread_id_ = thread_.get_id();
        return {};
    }

    void loop() {
        Display* d = display_.get();
        const int xfd = ConnectionNumber(d);
        while (true) {
            // Runs ahead of the stop check, so tasks queued before the stop are carried out.
            run_requests();
            {
                std::lock_guard lock(start_mutex_);
                if (stopping_) break;
            }
            // Events may already sit in Xlib's own queue, for instance read in by an XSync during
            // a request. The socket does not become readable for those, so the queue must be
            // emptied before poll.
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                handle(event);
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            int n = poll(fds, 2, -1);
            if (n < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) wake_.drain();
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                log::error(kTarget, "the X display connection of the global-shortcut service was lost");
                break;
            }
        }
        // Requests that arrive from here on are answered by run_requests on this last pass.
        {
            std::lock_guard lock(start_mutex_);
            stopping_ = true;
        }
        // With stopping_ set, run refuses new tasks, so this pass finds everything that is left
        // and no caller stays blocked on its future.
        run_requests();
    }

    void run_requests() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(queue_mutex_);
            // Takes the queue in one swap so that tasks run without queue_mutex_, and callers can
            // go on queuing while a slow one runs.
            batch.swap(queue_);
        }
        for (auto& request : batch) request();
    }

    // The pointer goes into grabs_ and is invalid after the next push_back or erase.
    Grab* find(const Accelerator& a) {
        for (auto& g : grabs_)
            if (g.accelerator == a) return &g;
        return nullptr;
    }

    // Grabs the combination with every lock-key state; on failure nothing stays grabbed.
    Expected<void> grab(KeyCode keycode, unsigned mods, const std::string& text) {
        Display* d = display_.get();
        ensure_error_handler();
        // Flushes out errors of earlier requests and drops them, so the code read after the grabs
        // belongs to the grabs alone.
        XSync(d, False);
        (void)take_error(d);
        for (unsigned extra : lock_variants()) XGrabKey(d, keycode, mods | extra, root_, False, GrabModeAsync, GrabModeAsync);
        // XGrabKey returns before the server has answered; only after this round trip has a
        // refusal reached the error handler.
        XSync(d, False);
        int code = take_error(d);
        if (code == 0) return {};
        // Some variants may have been granted before one was refused. The code is already saved,
        // since ungrab clears the recorded error.
        ungrab(keycode, mods);
        if (code == BadAccess) return err(fmt::format("shortcut {} is already registered by another application", text));
        return err(fmt::format("shortcut {} could not be registered (X error {})", text, code));
    }

    void ungrab(KeyCode keycode, unsigned mods) {
        Display* d = display_.get();
        for (unsigned extra : lock_variants()) XUngrabKey(d, keycode, mods | extra, root_);
        XSync(d, False);
        (void)take_error(d);
    }

    // X matches a grab against the exact modifier state, so each shortcut needs one grab per lock
    // combination. With NumLock on Mod2 the extras are 0, 2, 16 and 18. If NumLock shares
    // LockMask, two variants cover everything and the others would be duplicates.
    std::vector<unsigned> lock_variants() const {
        std::vector<unsigned> v{0, LockMask};
        if (numlock_mask_ != LockMask) {
            v.push_back(numlock_mask_);
            v.push_back(numlock_mask_ | LockMask);
        }
        return v;
    }

    Expected<void> do_register(const std::string& text, const Accelerator& a, Handler handler) {
        if (find(a)) return err(fmt::format("shortcut {} is already registered", text));
        KeySym sym = keysym_for(a.key);
        KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(display_.get(), sym);
        // Key code 0 means AnyKey to XGrabKey, so passing it on would grab every key with these
        // modifiers.
        if (keycode == 0) return err(fmt::format("no key code for {} on this keyboard", key_name(a.key)));
        unsigned mods = x_modifiers(a.modifiers);
        // Two names for one X key (MediaPlay and MediaPlayPause) are one combination here.
        for (const auto& g : grabs_)
            if (g.keycode == keycode && g.mods == mods)
                return err(fmt::format("shortcut {} is already registered", text));
        CV_TRY_VOID(grab(keycode, mods, text));
        // Stored only once the grab has succeeded, so a failed registration leaves the list
        // unchanged.
        grabs_.push_back(Grab{a, to_text(a), keycode, mods, std::make_shared<Handler>(std::move(handler)), false});
        return {};
    }

    Expected<void> do_unregister(const std::string& text, const Accelerator& a) {
        Grab* g = find(a);
        if (!g) return err(fmt::format("shortcut {} is not registered", text));
        ungrab(g->keycode, g->mods);
        // Released here, on the event thread, after its last call.
        auto handler = std::move(g->handler);
        std::erase_if(grabs_, [&](const Grab& x) { return x.accelerator == a; });
        // Destroying the handler can run destructors of whatever it captured. By now the entry is
        // gone, so such code finds grabs_ in a consistent state.
        handler.reset();
        return {};
    }

    void handle(XEvent& event) {
        switch (event.type) {
            case KeyPress: on_key_press(event.xkey); break;
            case KeyRelease: on_key_release(event.xkey); break;
            case MappingNotify: on_mapping(event.xmapping); break;
            default: break;
        }
    }

    void on_key_press(const XKeyEvent& e) {
        unsigned mods = e.state & kModMask;
        for (auto& g : grabs_) {
            if (g.keycode != e.keycode || g.mods != mods) continue;
            if (g.down) return;  // auto-repeat of a held key
            g.down = true;
            // The handler may unregister this shortcut, which runs inline and erases the entry `g`
            // refers to. The handler and text are therefore copied first, and neither `g` nor the
            // loop is used after the call.
            auto handler = g.handler;
            auto text = g.text;
            call(handler, text, KeyState::Pressed);
            return;
        }
    }

    void on_key_release(const XKeyEvent& e) {
        Display* d = display_.get();
        // Without detectable auto-repeat a held key sends release/press pairs with one time stamp.
        if (XEventsQueued(d, QueuedAfterReading) > 0) {
            XEvent next;
            // An event is known to be queued, so the peek cannot block. It stays in the queue, and
            // as `down` is still set, on_key_press drops it as a repeat.
            XPeekEvent(d, &next);
            if (next.type == KeyPress && next.xkey.keycode == e.keycode && next.xkey.time == e.time) return;
        }
        // The modifiers may have gone up first, so the release matches by key code only.
        for (auto& g : grabs_) {
            // Testing `down` picks the right entry when two shortcuts share a key with different
            // modifiers, and ignores a release whose press was not reported.
            if (g.keycode != e.keycode || !g.down) continue;
            g.down = false;
            auto handler = g.handler;
            auto text = g.text;
            call(handler, text, KeyState::Released);
            return;
        }
    }

    void on_mapping(XMappingEvent& e) {
        // A change of the pointer buttons also arrives as MappingNotify and does not affect key
        // grabs.
        if (e.request != MappingKeyboard && e.request != MappingModifier) return;
        // Xlib caches the mapping; without this the key code lookups below would still give the
        // old codes.
        XRefreshKeyboardMapping(&e);
        Display* d = display_.get();
        // Every grab is released with its old key code and the old NumLock mask, so this must come
        // before either is updated. Releasing all of them first also keeps a new code from
        // clashing with another entry's old grab.
        for (auto& g : grabs_) ungrab(g.keycode, g.mods);
        numlock_mask_ = find_numlock_mask(d);
        for (auto& g : grabs_) {
            // A release that comes next is then not passed on, and the next press is not taken for
            // a repeat.
            g.down = false;
            KeySym sym = keysym_for(g.accelerator.key);
            g.keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
            if (g.keycode == 0) {
                log::warn(kTarget, "shortcut {} has no key code after the keyboard mapping changed", g.text);
                // The entry stays in grabs_, so the shortcut still counts as registered and the
                // next mapping change tries it again.
                continue;
            }
            if (auto r = grab(g.keycode, g.mods, g.text); !r)
                log::warn(kTarget, "shortcut {} could not be grabbed again: {}", g.text, r.error());
        }
    }

    // Calls a handler with a reference of its own: the handler may unregister itself.
    static void call(const std::shared_ptr<Handler>& handler, const std::string& text, KeyState state) {
        if (!handler || !*handler) return;
        // An exception that left the event thread's function would terminate the process, so it is
        // logged here and the service goes on.
        try {
            (*handler)(text, state);
        } catch (const std::exception& ex) {
            log::error(kTarget, "shortcut handler for {} failed: {}", text, ex.what());
        } catch (...) {
            log::error(kTarget, "shortcut handler for {} failed", text);
        }
    }

    const std::string display_name_;

    // Taken before queue_mutex_ where both are held; the opposite order could deadlock with run.
    std::mutex start_mutex_;  // guards the start, stopping_ and the thread handle
    bool stopping_ = false;
    std::thread thread_;
    // Atomic because run compares it without a lock, from any thread.
    std::atomic<std::thread::id> thread_id_{};

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    EventFd wake_;

    // Used on the event thread only (and by start_locked before the thread exists).
    DisplayPtr display_;
    Window root_ = 0;
    unsigned numlock_mask_ = Mod2Mask;
    std::vector<Grab> grabs_;
};

}  // namespace

// Opens nothing yet: a bad display name shows up as an error of the first call that needs the
// event thread.
std::shared_ptr<Service> make_x11_service(std::string display_name) {
    return std::make_shared<X11Service>(std::move(display_name));
}

}  // namespace corvanta::global_shortcut
