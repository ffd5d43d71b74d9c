// Main-thread calls of the GTK shell: one FIFO of closures drained by the GLib default main
// context. Constructed on the main thread. `post` may be called from any thread; after
// `shut_down` (the loop has ended) it refuses, and closures still queued are destroyed unrun, so
// a getter waiting on one learns that no answer will come.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/app.hpp"

namespace corvanta::gtk {

class GtkMainThread final : public MainThread, public std::enable_shared_from_this<GtkMainThread> {
public:
    GtkMainThread();

    bool is_main_thread() const override;
    bool post(std::function<void()> fn) override;

    // Refuses later posts and drops what is queued. Called on the main thread after the loop.
    void shut_down();

private:
    void drain();

    const std::thread::id main_id_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    bool ended_ = false;
};

}  // namespace corvanta::gtk
