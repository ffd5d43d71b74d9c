#include "shell/gtk/event_sink.hpp"

#include <algorithm>

#include "shell/core/memory_trim.hpp"
#include "shell/ipc/page_script.hpp"

namespace corvanta::gtk {

GtkEventSink::GtkEventSink(App& app, std::shared_ptr<MainThread> main, std::shared_ptr<GtkWindows> windows,
                           std::shared_ptr<ipc::EventListeners> listeners)
    : app_(app), main_(std::move(main)), windows_(std::move(windows)), listeners_(std::move(listeners)) {}

GtkEventSink::Item GtkEventSink::make_item(std::optional<std::string> target, std::string event,
                                           std::string_view payload_json) {
    std::string script = ipc::event_delivery_script(event, payload_json);
    Item item{std::move(target), std::move(event), std::move(script)};
    item.payload_at = item.script.size() - payload_json.size() - ipc::kEventDeliverySuffix.size();
    item.payload_size = payload_json.size();
    return item;
}

void GtkEventSink::post(std::string event, std::string payload_json) {
    enqueue(make_item(std::nullopt, std::move(event), payload_json));
}

void GtkEventSink::post_value(std::string event, const Json& payload) {
    std::string script = ipc::event_delivery_prefix(event);
    Item item{std::nullopt, std::move(event), std::move(script)};
    item.payload_at = item.script.size();
    dump_json_to(item.script, payload, /*ensure_ascii=*/true);
    item.payload_size = item.script.size() - item.payload_at;
    item.script += ipc::kEventDeliverySuffix;
    enqueue(std::move(item));
}

void GtkEventSink::post_to(std::string target, std::string event, std::string payload_json) {
    enqueue(make_item(std::move(target), std::move(event), payload_json));
}

void GtkEventSink::enqueue(Item item) {
    // Nothing here may log: the log facility's own records come through this path.
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
        if (scheduled_) return;
        scheduled_ = true;
    }
    auto weak = weak_from_this();
    bool queued = main_->post([weak] {
        if (auto self = weak.lock()) self->drain();
    });
    if (!queued) {
        // The loop has ended: nobody can receive the events any more.
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
}

void GtkEventSink::drain() {
    std::deque<Item> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        scheduled_ = false;
    }
    std::size_t largest = 0;
    for (auto& item : batch) {
        largest = std::max(largest, item.script.size());
        for (auto* record : windows_->records()) {
            if (item.target && *item.target != record->label) continue;
            if (!listeners_->listening(record->label, item.event)) continue;
            webkit_web_view_evaluate_javascript(record->webview, item.script.c_str(),
                                                static_cast<gssize>(item.script.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
        app_.deliver_to_native_listeners(item.event,
                                         std::string_view(item.script).substr(item.payload_at, item.payload_size));
    }
    batch.clear();
    memory::note_freed_if_large(largest);
}

}  // namespace corvanta::gtk
