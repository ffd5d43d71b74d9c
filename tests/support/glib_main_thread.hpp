// The main thread of a test that plays the GTK main thread itself: tasks go to the default GLib
// context, which the test iterates while the code under test runs on another thread.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "shell/core/app.hpp"

namespace corvanta::test_support {

class GlibMainThread : public MainThread {
public:
    bool is_main_thread() const override { return std::this_thread::get_id() == id_; }
    bool post(std::function<void()> fn) override {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        return true;
    }

private:
    std::thread::id id_ = std::this_thread::get_id();
};

// Runs `f` on another thread while the default context is iterated here.
template <class F>
auto off_main(F&& f) -> decltype(f()) {
    std::optional<decltype(f())> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(f());
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    worker.join();
    return std::move(*result);
}

}  // namespace corvanta::test_support
