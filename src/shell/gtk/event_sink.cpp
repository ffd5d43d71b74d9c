/*
 * Collects events emitted on other threads and hands them to the main loop in batches. `enqueue`
 * appends under the lock and posts one `drain` for however many items arrive before it runs;
 * `drain` takes the whole queue, turns each item into a script for the webviews that listen, then
 * calls the native listeners.
 */
#include "shell/gtk/event_sink.hpp"

#include "shell/ipc/page_script.hpp"

namespace corvanta::gtk {

GtkEventSink::GtkEventSink(App& app, std::shared_ptr<MainThread> main, std::shared_ptr<GtkWindows> windows,
                           std::shared_ptr<ipc::EventListeners> listeners)
    : app_(app), main_(std::move(main)), windows_(std::move(windows)), listeners_(std::move(listeners)) {}

void GtkEventSink::post(std::string event, std::string payload_json) {
    enqueue(Item{std::nullopt, std::move(event), std::move(payload_json)});
}

void GtkEventSink::post_to(std::string target, std::string event, std::string payload_json) {
    enqueue(Item{std::move(target), std::move(event), std::move(payload_json)});
}

void GtkEventSink::enqueue(Item item) {
    // Nothing here may log: the log facility's own records come through this path.
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
        // A drain is already on its way and will take this item too, so a burst of 100 events
        // costs one main-loop task.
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
        // Taking the batch and clearing `scheduled_` under one lock means that an item arriving
        // later schedules its own drain. Delivery then runs unlocked, so a listener may post again
        // without deadlock.
        batch.swap(queue_);
        scheduled_ = false;
    }
    for (auto& item : batch) {
        for (auto* record : windows_->records()) {
            if (item.target && *item.target != record->label) continue;
            if (!listeners_->listening(record->label, item.event)) continue;
            std::string script = ipc::event_delivery_script(item.event, item.payload);
            webkit_web_view_evaluate_javascript(record->webview, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        app_.deliver_to_native_listeners(item.event, item.payload);
    }
}

}  // namespace corvanta::gtk
