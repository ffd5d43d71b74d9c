/*
 * Turns emitted events into page scripts on the emitting thread, queues them under one lock and
 * hands them out on the main thread. The first event queued schedules a drain, and later ones ride
 * along with it. The drain takes the whole queue at once, evaluates each script in the matching
 * webviews, then passes the payload, a slice of that script, to the native listeners. Large script
 * buffers go to a spare slot that post_value draws from, until a timer frees them.
 */
#include "shell/gtk/event_sink.hpp"

#include <utility>

#include "shell/ipc/page_script.hpp"
#include "util/large_blocks.hpp"

namespace corvanta::gtk {

GtkEventSink::GtkEventSink(App& app, std::shared_ptr<MainThread> main, std::shared_ptr<GtkWindows> windows,
                           std::shared_ptr<ipc::EventListeners> listeners)
    : app_(app), main_(std::move(main)), windows_(std::move(windows)), listeners_(std::move(listeners)) {}

GtkEventSink::Item GtkEventSink::make_item(std::optional<std::string> target, std::string event,
                                           std::string_view payload_json) {
    std::string script = ipc::event_delivery_script(event, payload_json);
    Item item{std::move(target), std::move(event), std::move(script)};
    // Counted back from the end, where the payload stands unchanged before the suffix: in a script
    // of 100 bytes with a payload of 20 and a suffix of 2, it starts at 78.
    item.payload_at = item.script.size() - payload_json.size() - ipc::kEventDeliverySuffix.size();
    item.payload_size = payload_json.size();
    return item;
}

void GtkEventSink::post(std::string event, std::string payload_json) {
    enqueue(make_item(std::nullopt, std::move(event), payload_json));
}

namespace {

// Whether a payload holds a text of half a megabyte or more, at its top or one level down.
bool holds_large_text(const Json& payload) {
    const auto large = [](const Json& v) { return v.is_string() && v.get_ref<const std::string&>().size() >= kLargeBlockBytes / 2; };
    if (large(payload)) return true;
    if (payload.is_object() || payload.is_array())
        for (const auto& item : payload)
            if (large(item)) return true;
    return false;
}

}  // namespace

void GtkEventSink::post_value(std::string event, const Json& payload) {
    // Taking the spare empties the slot, so two threads cannot write into the same buffer.
    std::string script = holds_large_text(payload) ? take_spare() : std::string();
    script.clear();
    script += ipc::event_delivery_prefix(event);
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
        // A drain already on its way takes this item too: of three events queued before it runs,
        // only the first posts a task.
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
        // Reset in the same lock hold as the swap; otherwise an event queued in between would
        // schedule no drain and be left waiting.
        scheduled_ = false;
    }
    for (auto& item : batch) {
        for (auto* record : windows_->records()) {
            if (item.target && *item.target != record->label) continue;
            if (!listeners_->listening(record->label, item.event)) continue;
            webkit_web_view_evaluate_javascript(record->webview, item.script.c_str(),
                                                static_cast<gssize>(item.script.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
        // Runs once per item, even when no webview listens. The view points into the script, so
        // this must come before the script is moved away.
        app_.deliver_to_native_listeners(item.event,
                                         std::string_view(item.script).substr(item.payload_at, item.payload_size));
        if (item.script.capacity() >= kLargeBlockBytes) keep_spare(std::move(item.script));
    }
}

std::string GtkEventSink::take_spare() {
    std::lock_guard lock(mutex_);
    return std::exchange(spare_, std::string());
}

void GtkEventSink::keep_spare(std::string script) {
    {
        std::lock_guard lock(mutex_);
        // The larger buffer stays; the other is left in `script` and freed on return, after the
        // lock is released.
        if (script.capacity() > spare_.capacity()) std::swap(spare_, script);
    }
    spare_kept_at_ = std::chrono::steady_clock::now();
    if (release_pending_) return;
    release_pending_ = true;
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kSpareKeep.count()), release_spare,
                       new std::weak_ptr<GtkEventSink>(weak_from_this()),
                       [](gpointer weak) { delete static_cast<std::weak_ptr<GtkEventSink>*>(weak); });
}

// With buffers kept at 0 and 300 ms, the tick at 500 sees 200 ms elapsed and goes on; the one at
// 1000 sees 700 and frees the spare.
gboolean GtkEventSink::release_spare(gpointer weak_self) {
    auto self = static_cast<std::weak_ptr<GtkEventSink>*>(weak_self)->lock();
    if (!self) return G_SOURCE_REMOVE;
    // Checked again at the next tick while large events keep coming.
    if (std::chrono::steady_clock::now() - self->spare_kept_at_ < kSpareKeep) return G_SOURCE_CONTINUE;
    self->release_pending_ = false;
    std::string released = self->take_spare();  // freed here, outside the lock
    return G_SOURCE_REMOVE;
}

}  // namespace corvanta::gtk
