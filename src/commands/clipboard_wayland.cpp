#include "commands/clipboard_wayland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <glib.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/timeouts.hpp"
#include "util/unique_fd.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace corvanta::clipboard::wayland {

namespace {

using Clock = std::chrono::steady_clock;

// The largest selection read; a bigger one fails rather than filling the memory.
constexpr std::size_t kMaxSelectionBytes = std::size_t{256} << 20;

// The types a text is offered under, the usual ones first.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

// Types compare without regard to case ("text/plain;charset=UTF-8"); a pattern ending in '*'
// matches any rest.
bool type_matches(std::string_view pattern, std::string_view type) {
    bool prefix = !pattern.empty() && pattern.back() == '*';
    if (prefix) pattern.remove_suffix(1);
    if (prefix ? type.size() < pattern.size() : type.size() != pattern.size()) return false;
    return g_ascii_strncasecmp(pattern.data(), type.data(), pattern.size()) == 0;
}

std::string os_error(std::string_view what, int code) {
    return fmt::format("{}: {} (os error {})", what, std::strerror(code), code);
}

// The answer of one request handed to the connection's thread.
template <class T>
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Expected<T>> value;

    void give(Expected<T> v) {
        {
            std::lock_guard lock(mutex);
            if (value) return;
            value.emplace(std::move(v));
        }
        cv.notify_all();
    }
    Expected<T> take(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, timeout, [this] { return value.has_value(); }))
            return err("the compositor did not answer in time");
        return std::move(*value);
    }
};

// Reads `fd` to its end, waiting at most until `deadline`.
Expected<std::string> read_to_end(int fd, Clock::time_point deadline) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return err("timed out waiting for the clipboard owner");
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error("cannot wait for the clipboard data", errno));
        }
        if (n == 0) continue;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return err(os_error("cannot read the clipboard data", errno));
        }
        if (got == 0) return out;
        if (out.size() + static_cast<std::size_t>(got) > kMaxSelectionBytes) return err("the clipboard data is too large");
        out.append(buf, static_cast<std::size_t>(got));
    }
}

class Connection final : public DataControl, public std::enable_shared_from_this<Connection> {
public:
    static Expected<std::shared_ptr<Connection>> open() {
        auto display_name = env_nonempty("WAYLAND_DISPLAY");
        if (!display_name) return err("no Wayland display");
        auto c = std::shared_ptr<Connection>(new Connection());
        c->display_ = wl_display_connect(nullptr);
        if (!c->display_) return err(os_error("cannot connect to the Wayland display", errno));
        c->registry_ = wl_display_get_registry(c->display_);
        wl_registry_add_listener(c->registry_, &kRegistryListener, c.get());
        CV_TRY_VOID(c->roundtrip());
        if (!c->manager_) return err("the compositor does not offer the wlroots data-control protocol");
        if (!c->seat_) return err("the compositor offers no seat");
        c->device_ = zwlr_data_control_manager_v1_get_data_device(c->manager_, c->seat_);
        zwlr_data_control_device_v1_add_listener(c->device_, &kDeviceListener, c.get());
        // The current selection arrives with the device's first events.
        CV_TRY_VOID(c->roundtrip());
        c->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (c->wake_.get() < 0) return err(os_error("cannot create an event descriptor", errno));
        c->thread_ = std::thread(&Connection::run, c.get());
        return c;
    }

    ~Connection() override {
        stop_ = true;
        wake();
        if (thread_.joinable()) thread_.join();
        writes_.clear();
        for (auto& [source, text] : sources_) zwlr_data_control_source_v1_destroy(source);
        for (auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }

    bool alive() const { return !dead_; }

    // Before the thread starts: one round trip, at most the clipboard time-out long.
    Expected<void> roundtrip() {
        bool done = false;
        wl_callback* callback = wl_display_sync(display_);
        static const wl_callback_listener listener{
            [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(callback, &listener, &done);
        auto deadline = Clock::now() + timeouts::get(timeouts::kClipboard);
        Expected<void> result;
        while (!done) {
            if (wl_display_dispatch_pending(display_) < 0 || (wl_display_flush(display_) < 0 && errno != EAGAIN)) {
                result = err("the Wayland connection failed");
                break;
            }
            if (done) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{wl_display_get_fd(display_), POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
                result = err("the compositor did not answer in time");
                break;
            }
            if (wl_display_prepare_read(display_) == 0 && wl_display_read_events(display_) < 0) {
                result = err("the Wayland connection failed");
                break;
            }
        }
        wl_callback_destroy(callback);
        return result;
    }

    Expected<void> set_text(std::string text) override {
        auto answer = std::make_shared<Answer<bool>>();
        post([this, answer, text = std::move(text)](bool alive) mutable {
            if (!alive) return answer->give(err("the Wayland connection is closed"));
            auto* source = zwlr_data_control_manager_v1_create_data_source(manager_);
            zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
            for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(source, type);
            sources_.emplace(source, std::make_shared<const std::string>(std::move(text)));
            zwlr_data_control_device_v1_set_selection(device_, source);
            // The compositor has taken the selection once it answers a sync after it.
            sync([answer] { answer->give(true); });
        });
        CV_TRY(taken, wait(answer));
        (void)taken;
        return {};
    }

    Expected<Selection> read(std::span<const std::string_view> mime_types, std::string_view none) override {
        struct Receiving {
            UniqueFd fd;
            std::string mime_type;
        };
        auto answer = std::make_shared<Answer<std::shared_ptr<Receiving>>>();
        std::vector<std::string> wanted(mime_types.begin(), mime_types.end());
        std::string missing(none);
        post([this, answer, wanted = std::move(wanted), missing = std::move(missing)](bool alive) {
            if (!alive) return answer->give(err("the Wayland connection is closed"));
            auto offered = selection_ ? offers_.find(selection_) : offers_.end();
            if (offered == offers_.end()) return answer->give(err(missing));
            for (const auto& pattern : wanted) {
                for (const auto& type : offered->second) {
                    if (!type_matches(pattern, type)) continue;
                    int fds[2];
                    if (::pipe2(fds, O_CLOEXEC) != 0) return answer->give(err(os_error("cannot create a pipe", errno)));
                    UniqueFd read_end(fds[0]), write_end(fds[1]);
                    zwlr_data_control_offer_v1_receive(selection_, type.c_str(), write_end.get());
                    // The descriptor is sent with the request; ours closes after the flush.
                    wl_display_flush(display_);
                    auto r = std::make_shared<Receiving>();
                    r->fd = std::move(read_end);
                    r->mime_type = type;
                    return answer->give(r);
                }
            }
            answer->give(err(missing));
        });
        auto deadline = Clock::now() + timeouts::get(timeouts::kClipboard);
        CV_TRY(receiving, wait(answer));
        // Read here, not on the connection's thread: when the selection is this program's own,
        // that thread writes it.
        CV_TRY(bytes, read_to_end(receiving->fd.get(), deadline));
        return Selection{receiving->mime_type, std::move(bytes)};
    }

private:
    Connection() = default;

    struct Write {
        UniqueFd fd;
        std::shared_ptr<const std::string> data;
        std::size_t done = 0;
        Clock::time_point deadline;
    };

    void wake() {
        uint64_t one = 1;
        if (wake_.get() >= 0) (void)!::write(wake_.get(), &one, sizeof one);
    }

    // Hands `job` to the connection's thread; it runs with false (to answer its caller) when the
    // connection has closed.
    void post(std::function<void(bool alive)> job) {
        {
            std::lock_guard lock(jobs_mutex_);
            if (!closed_) {
                jobs_.push_back(std::move(job));
                job = nullptr;
            }
        }
        if (job) return job(false);
        wake();
    }

    template <class T>
    Expected<T> wait(const std::shared_ptr<Answer<T>>& answer) {
        return answer->take(timeouts::get(timeouts::kClipboard));
    }

    void sync(std::function<void()> then) {
        wl_callback* callback = wl_display_sync(display_);
        auto* fn = new std::function<void()>(std::move(then));
        static const wl_callback_listener listener{[](void* data, wl_callback* cb, uint32_t) {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
            wl_callback_destroy(cb);
            (*f)();
        }};
        wl_callback_add_listener(callback, &listener, fn);
    }

    // The connection's thread: compositor events, requests of the callers, and the writes of
    // this program's selection to its readers.
    void run() {
        // A reader that closes its end early gives EPIPE, never a signal.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        while (!stop_ && !dead_) {
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) return fail();
            }
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                return fail();
            }
            std::vector<pollfd> fds = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            int timeout = -1;
            auto now = Clock::now();
            for (const auto& w : writes_) {
                fds.push_back({w.fd.get(), POLLOUT, 0});
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1;
                timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                                      : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
            }
            int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno != EINTR) {
                wl_display_cancel_read(display_);
                return fail();
            }
            if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
                if (wl_display_read_events(display_) < 0) return fail();
            } else {
                wl_display_cancel_read(display_);
            }
            if (wl_display_dispatch_pending(display_) < 0) return fail();
            if (n > 0 && (fds[1].revents & POLLIN)) {
                uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            run_jobs();
            serve_writes(fds);
        }
        close_jobs();
    }

    void fail() {
        dead_ = true;
        close_jobs();
    }

    void run_jobs() {
        std::deque<std::function<void(bool)>> jobs;
        {
            std::lock_guard lock(jobs_mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job(!dead_);
    }

    // The thread ends: every waiting request is answered, and later ones are answered at once.
    void close_jobs() {
        std::deque<std::function<void(bool)>> jobs;
        {
            std::lock_guard lock(jobs_mutex_);
            closed_ = true;
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job(false);
    }

    // `fds` holds the writes as they were when polled; ones added since wait for the next poll.
    void serve_writes(const std::vector<pollfd>& fds) {
        auto now = Clock::now();
        std::vector<Write> left;
        for (std::size_t i = 0; i < writes_.size(); ++i) {
            Write& w = writes_[i];
            short revents = 2 + i < fds.size() ? fds[2 + i].revents : 0;
            bool finished = false;
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                finished = true;
            } else if (revents & POLLOUT) {
                ssize_t n = ::write(w.fd.get(), w.data->data() + w.done, w.data->size() - w.done);
                if (n > 0) w.done += static_cast<std::size_t>(n);
                finished = w.done == w.data->size() || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (!finished && now >= w.deadline) finished = true;  // a reader that stopped reading
            if (!finished) left.push_back(std::move(w));
        }
        writes_ = std::move(left);
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    // Touched only by the connection's thread once it runs.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;  // offers with their types
    zwlr_data_control_offer_v1* selection_ = nullptr;
    std::map<zwlr_data_control_source_v1*, std::shared_ptr<const std::string>> sources_;  // ours, with their text
    std::vector<Write> writes_;

    UniqueFd wake_;
    std::mutex jobs_mutex_;
    std::deque<std::function<void(bool)>> jobs_;
    bool closed_ = false;  // under jobs_mutex_
    std::atomic<bool> stop_{false};
    std::atomic<bool> dead_{false};
    std::thread thread_;

    // ---- compositor events (on the connection's thread, or in `open` before it starts) -----
    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* c = static_cast<Connection*>(data);
        std::string_view iface(interface);
        if (iface == zwlr_data_control_manager_v1_interface.name && !c->manager_) {
            c->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
            (void)version;
        } else if (iface == wl_seat_interface.name && !c->seat_) {
            c->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        }
    }
    static constexpr wl_registry_listener kRegistryListener{&on_global, [](void*, wl_registry*, uint32_t) {}};

    static constexpr zwlr_data_control_offer_v1_listener kOfferListener{
        .offer = [](void* data, zwlr_data_control_offer_v1* offer, const char* type) {
            auto* c = static_cast<Connection*>(data);
            auto it = c->offers_.find(offer);
            if (it != c->offers_.end() && it->second.size() < 256) it->second.emplace_back(type);
        },
    };

    void forget_offer(zwlr_data_control_offer_v1* offer) {
        if (!offer) return;
        offers_.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    static constexpr zwlr_data_control_device_v1_listener kDeviceListener{
        .data_offer =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                auto* c = static_cast<Connection*>(data);
                c->offers_.emplace(offer, std::vector<std::string>{});
                zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, c);
            },
        .selection =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                auto* c = static_cast<Connection*>(data);
                if (c->selection_ != offer) c->forget_offer(c->selection_);
                c->selection_ = offer;
            },
        .finished = [](void* data, zwlr_data_control_device_v1*) { static_cast<Connection*>(data)->dead_ = true; },
        .primary_selection =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                auto* c = static_cast<Connection*>(data);
                if (offer && offer != c->selection_) c->forget_offer(offer);
            },
    };

    static constexpr zwlr_data_control_source_v1_listener kSourceListener{
        .send =
            [](void* data, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
                auto* c = static_cast<Connection*>(data);
                UniqueFd owned(fd);
                auto it = c->sources_.find(source);
                if (it == c->sources_.end()) return;
                int flags = ::fcntl(fd, F_GETFL);
                if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
                c->writes_.push_back(
                    Write{std::move(owned), it->second, 0, Clock::now() + timeouts::get(timeouts::kClipboard)});
            },
        .cancelled =
            [](void* data, zwlr_data_control_source_v1* source) {
                // Another client took the selection.
                auto* c = static_cast<Connection*>(data);
                c->sources_.erase(source);
                zwlr_data_control_source_v1_destroy(source);
            },
    };

};

}  // namespace

Expected<std::shared_ptr<DataControl>> data_control() {
    static std::mutex mutex;
    static std::shared_ptr<Connection> current;
    static std::string current_display;
    std::lock_guard lock(mutex);
    std::string display = env_nonempty("WAYLAND_DISPLAY").value_or("");
    if (current && current->alive() && current_display == display) return std::shared_ptr<DataControl>(current);
    current.reset();
    CV_TRY(opened, Connection::open());
    current = std::move(opened);
    current_display = display;
    return std::shared_ptr<DataControl>(current);
}

}  // namespace corvanta::clipboard::wayland
