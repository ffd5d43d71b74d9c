#include "shell/gtk/main_thread.hpp"

#include <chrono>

#include "util/brief_lock.hpp"
#include "util/cpu_relax.hpp"

namespace corvanta::gtk {

namespace {

// How long the loop stays awake for an expected answer before it polls.
constexpr std::chrono::microseconds kAwaitAnswer{150};

struct QueueSource {
    GSource base;
    std::shared_ptr<GtkMainThread::Queue>* queue;
};

GtkMainThread::Queue& queue_of(GSource* source) { return **reinterpret_cast<QueueSource*>(source)->queue; }

gboolean source_prepare(GSource* source, gint* timeout) {
    auto& q = queue_of(source);
    *timeout = -1;
    if (q.queued.load() > 0) return TRUE;
    if (q.expected.exchange(0) > 0) {
        const auto deadline = std::chrono::steady_clock::now() + kAwaitAnswer;
        for (unsigned i = 0;; ++i) {
            if (q.queued.load() > 0) return TRUE;
            cpu_relax();
            if ((i & 31) == 31 && std::chrono::steady_clock::now() >= deadline) break;
        }
    }
    // From here until `check` a post must wake the poll. The flag is set before the last look
    // at the queue, and a post sets its count before it reads the flag, so one of the two sees
    // the other.
    q.may_sleep.store(true);
    if (q.queued.load() > 0) {
        q.may_sleep.store(false);
        return TRUE;
    }
    return FALSE;
}

gboolean source_check(GSource* source) {
    auto& q = queue_of(source);
    q.may_sleep.store(false);
    return q.queued.load() > 0;
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto& q = queue_of(source);
    q.may_sleep.store(false);
    q.drain();
    return G_SOURCE_CONTINUE;
}

void source_finalize(GSource* source) { delete reinterpret_cast<QueueSource*>(source)->queue; }

GSourceFuncs kQueueSourceFuncs = {source_prepare, source_check, source_dispatch, source_finalize, nullptr, nullptr};

}  // namespace

GtkMainThread::GtkMainThread() : queue_(std::make_shared<Queue>()) {
    queue_->context = g_main_context_default();
    source_ = g_source_new(&kQueueSourceFuncs, sizeof(QueueSource));
    reinterpret_cast<QueueSource*>(source_)->queue = new std::shared_ptr<Queue>(queue_);
    // Above WebKit's and GTK's own sources: an IPC answer finished a loop iteration later costs
    // a visible part of a round trip. The closures are short (window operations, answers).
    g_source_set_priority(source_, G_PRIORITY_HIGH);
    g_source_set_can_recurse(source_, FALSE);
    g_source_attach(source_, queue_->context);
}

GtkMainThread::~GtkMainThread() {
    g_source_destroy(source_);
    g_source_unref(source_);
}

bool GtkMainThread::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

bool GtkMainThread::post(std::function<void()> fn) {
    {
        auto lock = lock_briefly_held(queue_->mutex);
        if (queue_->ended) return false;
        queue_->items.push_back(std::move(fn));
        queue_->queued.store(queue_->items.size());
    }
    if (queue_->may_sleep.load()) g_main_context_wakeup(queue_->context);
    return true;
}

void GtkMainThread::expect_post() { queue_->expected.fetch_add(1); }

void GtkMainThread::Queue::drain() {
    // Posts made while a batch runs go into the next batch, behind it, in the same dispatch; the
    // number of rounds is bounded so that a steady stream of posts cannot starve other sources.
    for (int round = 0; round < 8; ++round) {
        std::deque<std::function<void()>> batch;
        {
            auto lock = lock_briefly_held(mutex);
            batch.swap(items);
            queued.store(0);
        }
        if (batch.empty()) return;
        for (auto& fn : batch) {
            if (fn) fn();
        }
    }
}

void GtkMainThread::shut_down() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->ended = true;
        dropped.swap(queue_->items);
        queue_->queued.store(0);
    }
    // Destroyed here, outside the lock: their promises break and their waiters give up.
}

}  // namespace corvanta::gtk
