#include "shell/gtk/main_thread.hpp"

#include <glib.h>

namespace corvanta::gtk {

GtkMainThread::GtkMainThread() = default;

bool GtkMainThread::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

bool GtkMainThread::post(std::function<void()> fn) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        queue_.push_back(std::move(fn));
        if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule) {
        auto* self = new std::weak_ptr<GtkMainThread>(weak_from_this());
        GSource* source = g_idle_source_new();
        // Above WebKit's and GTK's own sources: an IPC answer finished a loop iteration later costs
        // a visible part of a round trip. The closures are short (window operations, answers).
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                if (auto me = static_cast<std::weak_ptr<GtkMainThread>*>(data)->lock()) me->drain();
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer data) { delete static_cast<std::weak_ptr<GtkMainThread>*>(data); });
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
    }
    return true;
}

void GtkMainThread::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        scheduled_ = false;
    }
    // Posts made while the batch runs go into a new batch, behind this one.
    for (auto& fn : batch) {
        if (fn) fn();
    }
}

void GtkMainThread::shut_down() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(queue_);
    }
    // Destroyed here, outside the lock: their promises break and their waiters give up.
}

}  // namespace corvanta::gtk
