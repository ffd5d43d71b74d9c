// Main-thread calls of the GTK shell: one FIFO of closures drained by the GLib default main
// context through one source of our own. Constructed on the main thread. `post` may be called
// from any thread; after `shut_down` (the loop has ended) it refuses, and closures still queued
// are destroyed unrun, so a getter waiting on one learns that no answer will come.
//
// A post wakes the main loop only when it may be asleep in its poll: one that is running takes
// the closure before it polls again, and every closure queued by then runs in the same dispatch.
// After `expect_post` (an IPC call was handed to a worker) the loop stays awake briefly before
// its next poll, so a quick answer finds it running instead of paying a wake-up.
#pragma once

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/core/app.hpp"

namespace corvanta::gtk {

class GtkMainThread final : public MainThread, public std::enable_shared_from_this<GtkMainThread> {
public:
    GtkMainThread();
    ~GtkMainThread() override;

    bool is_main_thread() const override;
    bool post(std::function<void()> fn) override;
    void expect_post() override;

    // Refuses later posts and drops what is queued. Called on the main thread after the loop.
    void shut_down();

    // The shared part, alive as long as the source or this object.
    struct Queue {
        std::mutex mutex;
        std::deque<std::function<void()>> items;
        bool ended = false;
        std::atomic<std::size_t> queued{0};    // items.size(), readable without the lock
        std::atomic<bool> may_sleep{false};    // the loop is between its last look and its poll
        std::atomic<unsigned> expected{0};     // hand-offs not yet waited for
        GMainContext* context = nullptr;
        void drain();
    };

private:
    const std::thread::id main_id_ = std::this_thread::get_id();
    std::shared_ptr<Queue> queue_;
    GSource* source_ = nullptr;
};

}  // namespace corvanta::gtk
