// Events to the webviews: one FIFO of emitted events, drained on the main thread, which keeps the
// order in which each thread emitted. Each event goes to every webview that listens to it (or
// only to the target webview), then to the application's native listeners.
//
// `post` and `post_to` may be called from any thread and never block on the main thread; they
// take the queue lock only. Delivery runs on the main thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/core/app.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/ipc/events.hpp"

namespace corvanta::gtk {

class GtkEventSink final : public EventSink, public std::enable_shared_from_this<GtkEventSink> {
public:
    GtkEventSink(App& app, std::shared_ptr<MainThread> main, std::shared_ptr<GtkWindows> windows,
                 std::shared_ptr<ipc::EventListeners> listeners);

    void post(std::string event, std::string payload_json) override;
    // Writes the payload straight into the delivery script (one buffer, written off the main thread).
    void post_value(std::string event, const Json& payload) override;
    // Delivers only to the webview labelled `target` (and to the native listeners).
    void post_to(std::string target, std::string event, std::string payload_json);

private:
    // The page's delivery script is made by the emitting thread; the payload's JSON text is the
    // part of it that starts at `payload_at` and is `payload_size` long.
    struct Item {
        std::optional<std::string> target;
        std::string event;
        std::string script;
        std::size_t payload_at = 0;
        std::size_t payload_size = 0;
    };
    static Item make_item(std::optional<std::string> target, std::string event, std::string_view payload_json);
    void enqueue(Item item);
    void drain();

    // The storage of the last large script is kept for the next large payload for a short while:
    // blocks of megabytes go back to the system when freed (util/large_blocks.hpp), and a fresh one
    // costs its page faults again on every event of a burst. It is given back once no large event
    // has been delivered for kSpareKeep.
    static constexpr std::chrono::milliseconds kSpareKeep{500};
    std::string take_spare();
    void keep_spare(std::string script);  // main thread
    static gboolean release_spare(gpointer weak_self);

    App& app_;
    std::shared_ptr<MainThread> main_;
    std::shared_ptr<GtkWindows> windows_;
    std::shared_ptr<ipc::EventListeners> listeners_;
    std::mutex mutex_;
    std::deque<Item> queue_;
    bool scheduled_ = false;
    std::string spare_;  // under mutex_
    std::chrono::steady_clock::time_point spare_kept_at_{};  // main thread
    bool release_pending_ = false;  // main thread
};

}  // namespace corvanta::gtk
