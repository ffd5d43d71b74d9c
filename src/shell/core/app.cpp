#include "shell/core/app.hpp"

#include <atomic>

namespace corvanta {

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

App::App(std::shared_ptr<const AppConfig> config) : config_(std::move(config)) {}

Expected<void> App::emit(std::string_view event, const Json& payload) {
    if (!is_valid_event_name(event)) {
        return err("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(event));
    }
    std::shared_ptr<EventSink> sink;
    {
        std::lock_guard lock(listeners_mutex_);
        sink = sink_;
    }
    // ensure_ascii keeps the text safe to embed in a script; invalid UTF-8 is replaced.
    if (sink) {
        sink->post_value(std::string(event), payload);
    } else {
        deliver_to_native_listeners(std::string(event), dump_json(payload, /*ensure_ascii=*/true));
    }
    return {};
}

uint64_t App::listen_native(std::string event, NativeListener listener) {
    std::lock_guard lock(listeners_mutex_);
    // Ids start at 1 and are shared by all event names, so an id alone is enough to unlisten.
    uint64_t id = next_listener_id_++;
    listeners_.emplace(std::move(event), std::make_pair(id, std::move(listener)));
    return id;
}

void App::unlisten_native(uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    // The map is keyed by event name, so finding an id takes a full walk; an unknown id changes
    // nothing.
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (it->second.first == id) {
            listeners_.erase(it);
            return;
        }
    }
}

void App::deliver_to_native_listeners(const std::string& event, std::string_view payload_json) {
    std::vector<NativeListener> targets;
    {
        std::lock_guard lock(listeners_mutex_);
        auto [begin, end] = listeners_.equal_range(event);
        for (auto it = begin; it != end; ++it) targets.push_back(it->second.second);
    }
    if (targets.empty()) return;
    const std::string text(payload_json);
    for (auto& fn : targets) fn(text);
}

void App::set_event_sink(std::shared_ptr<EventSink> sink) {
    std::lock_guard lock(listeners_mutex_);
    sink_ = std::move(sink);
}

// main_ has no lock, so it must be set before other threads call run_on_main_thread.
void App::set_main_thread(std::shared_ptr<MainThread> main) { main_ = std::move(main); }

Expected<void> App::run_on_main_thread(std::function<void()> fn) {
    if (!main_) return err(std::string(kSendFailed));
    // Running at once matters for call_on_main_thread: if its work were queued from the main
    // thread, the wait would block the very loop that has to run it.
    if (main_->is_main_thread()) {
        fn();
        return {};
    }
    if (!main_->post(std::move(fn))) return err(std::string(kSendFailed));
    return {};
}

}  // namespace corvanta
