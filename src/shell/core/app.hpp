// The application handle that every command and service gets: the state registry, the
// configuration, events to the webviews, window operations and main-thread calls.
//
// App itself knows no GTK: the shell installs an EventSink, a MainThread and a Windows
// implementation; tests install fakes.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/core/config.hpp"
#include "shell/core/windows.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta {

// Receives every emitted event. `post` must not block: the shell queues to the main thread,
// which delivers to each listening webview and then calls App::deliver_to_native_listeners.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void post(std::string event, std::string payload_json) = 0;
    // The same for a payload not yet written as JSON: a sink may write it straight into the form
    // it delivers, saving a copy of a large payload. By default it is written (ASCII only) and posted.
    virtual void post_value(std::string event, const Json& payload) {
        post(std::move(event), dump_json(payload, /*ensure_ascii=*/true));
    }
};

class MainThread {
public:
    virtual ~MainThread() = default;
    virtual bool is_main_thread() const = 0;
    // Queues `fn` on the main loop; false when the loop has ended.
    virtual bool post(std::function<void()> fn) = 0;
    // A hint that a post will probably follow soon (an IPC call was handed to a worker); the
    // main loop may stay awake briefly for it instead of sleeping.
    virtual void expect_post() {}
};

using NativeListener = std::function<void(const std::string& payload_json)>;

class App {
public:
    explicit App(std::shared_ptr<const AppConfig> config);

    const AppConfig& config() const { return *config_; }

    // ---- state registry -------------------------------------------------------------
    // Keeps the first object of a type; a second registration of the type is dropped.
    template <class T>
    void manage(std::shared_ptr<T> object) {
        std::lock_guard lock(registry_mutex_);
        if (registry_.try_emplace(std::type_index(typeid(T)), std::move(object)).second)
            registration_order_.emplace_back(typeid(T));
    }
    // The registered types in the order of their registration (for tests of the setup step).
    std::vector<std::type_index> registration_order() const {
        std::lock_guard lock(registry_mutex_);
        return registration_order_;
    }
    // The registered object of type T, or nullptr.
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(registry_mutex_);
        auto it = registry_.find(std::type_index(typeid(T)));
        if (it == registry_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // ---- events ---------------------------------------------------------------------
    // Emits one event to every webview (and native listener). Never blocks; fails only for an
    // invalid event name.
    Expected<void> emit(std::string_view event, const Json& payload);
    // Listeners inside the application (for example "deep-link://new-url").
    uint64_t listen_native(std::string event, NativeListener listener);
    void unlisten_native(uint64_t id);
    // Called by the sink (on the main thread in the shell) after delivering to webviews.
    void deliver_to_native_listeners(const std::string& event, std::string_view payload_json);

    void set_event_sink(std::shared_ptr<EventSink> sink);

    // ---- main thread ----------------------------------------------------------------
    void set_main_thread(std::shared_ptr<MainThread> main);
    // True on the main thread (false before the shell installs one).
    bool is_main_thread() const { return main_ && main_->is_main_thread(); }
    // Runs `fn` on the main thread: at once when called there, else queued. Returns once queued.
    Expected<void> run_on_main_thread(std::function<void()> fn);
    // Runs `fn` on the main thread and waits for its value.
    template <class R>
    Expected<R> call_on_main_thread(std::function<R()> fn) {
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        // The closure owns the only reference to the promise: destroyed without running, it
        // breaks the promise and the wait below ends.
        auto queued = run_on_main_thread([promise = std::move(promise), fn = std::move(fn)]() mutable {
            promise->set_value(fn());
        });
        if (!queued) return std::move(queued).take_error();
        try {
            return future.get();
        } catch (const std::future_error&) {
            return err(std::string(kReceiveFailed));
        }
    }

    // ---- windows --------------------------------------------------------------------
    void set_windows(std::shared_ptr<Windows> windows) { windows_ = std::move(windows); }
    Windows& windows() const { return *windows_; }

private:
    std::shared_ptr<const AppConfig> config_;

    mutable std::mutex registry_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> registry_;
    std::vector<std::type_index> registration_order_;

    std::mutex listeners_mutex_;
    uint64_t next_listener_id_ = 1;
    std::multimap<std::string, std::pair<uint64_t, NativeListener>, std::less<>> listeners_;

    std::shared_ptr<EventSink> sink_;
    std::shared_ptr<MainThread> main_;
    std::shared_ptr<Windows> windows_;
};

// True when `name` is a valid event name (letters, digits, '-', '/', ':', '_', not empty).
bool is_valid_event_name(std::string_view name);

}  // namespace corvanta
