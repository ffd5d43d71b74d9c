/*
 * Threads take tasks from one queue under mutex_, and between tasks they spin briefly, then sleep
 * on a condition variable of their own. Both post and a thread taking a task compare the queued
 * count with the spinning count and wake at most one sleeper, so wake-ups spread as a chain. The
 * spinning count is only a hint; a thread looks at the queue again under the lock before it
 * sleeps, so no task is missed.
 */
#include "shell/core/task_pool.hpp"

#include <pthread.h>

#include <exception>

#include "shell/core/log.hpp"
#include "util/brief_lock.hpp"
#include "util/cpu_relax.hpp"

namespace corvanta::runtime {

TaskPool::TaskPool(Options options) : options_(std::move(options)) {
    unsigned n = options_.threads == 0 ? 1 : options_.threads;
    threads_.reserve(n);
    // Sized once before any thread starts, since the threads and sleepers_ keep pointers into it.
    sleeper_places_ = std::vector<Sleeper>(n);
    sleepers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        threads_.emplace_back([this, me = &sleeper_places_[i]] {
            pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
            run(*me);
        });
    }
}

TaskPool::~TaskPool() {
    {
        // Setting the flag under the lock keeps a thread from missing it between testing its wait
        // condition and starting to wait.
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    for (auto& place : sleeper_places_) place.cv.notify_all();
    for (auto& t : threads_) t.join();
}

unsigned TaskPool::sleeping() {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(sleepers_.size());
}

TaskPool::Sleeper* TaskPool::take_sleeper() {
    if (sleepers_.empty()) return nullptr;
    Sleeper* s = sleepers_.back();
    sleepers_.pop_back();
    // Set under the lock, so the wake-up holds even if the notify comes before the thread waits.
    s->woken = true;
    return s;
}

void TaskPool::post(Task task) {
    Sleeper* wake = nullptr;
    {
        auto lock = lock_briefly_held(mutex_);
        queue_.push_back(std::move(task));
        // With one thread spinning, a first queued task wakes nobody (1 > 1 is false) and a second
        // wakes one sleeper.
        std::size_t waiting = queued_.fetch_add(1) + 1;
        // Awake threads take the work themselves; a sleeper is woken for what they cannot cover.
        if (waiting > spinning_.load()) wake = take_sleeper();
    }
    if (wake) wake->cv.notify_one();
}

namespace {
constexpr std::string_view kTarget = "corvanta::runtime";
}

void TaskPool::run_guarded(Task& task) noexcept {
    if (!task) return;
    try {
        task();
        return;
    } catch (const std::exception& e) {
        // Logging can throw too, and an exception leaving this noexcept function would terminate
        // the process.
        try {
            log::error(kTarget, "a task on {} failed: {}", options_.name, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log::error(kTarget, "a task on {} failed", options_.name);
        } catch (...) {
        }
    }
}

bool TaskPool::spin_for_work(bool& spun) {
    if (options_.spin.count() <= 0) return false;
    // fetch_add returns the old count: with a limit of 2, threads seeing 0 or 1 stay and one
    // seeing 2 backs out.
    if (spinning_.fetch_add(1) >= options_.max_spinning) {
        spinning_.fetch_sub(1);
        return false;
    }
    spun = true;
    const auto deadline = std::chrono::steady_clock::now() + options_.spin;
    bool found = false;
    for (unsigned i = 0;; ++i) {
        if (queued_.load(std::memory_order_acquire) > 0 || stop_.load(std::memory_order_relaxed)) {
            found = true;
            break;
        }
        cpu_relax();
        // Reads the clock only on every 64th turn (i = 63, 127, ...).
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= deadline) break;
    }
    spinning_.fetch_sub(1);
    return found;
}

void TaskPool::run(Sleeper& me) {
    for (;;) {
        Task task;
        Sleeper* wake = nullptr;
        {
            auto lock = lock_briefly_held(mutex_);
            while (queue_.empty() && !stop_.load()) {
                lock.unlock();
                bool spun = false;
                bool found = spin_for_work(spun);
                lock = lock_briefly_held(mutex_);
                if (found || !queue_.empty() || stop_.load()) continue;
                me.woken = false;
                // Wake-ups take from the back. If A sleeps unspun, then B and C after spinning,
                // the list is C, B, A and they wake as A, B, C.
                if (spun) sleepers_.insert(sleepers_.begin(), &me);
                else sleepers_.push_back(&me);
                me.cv.wait(lock, [&] { return me.woken || stop_.load(); });
                // Woken by stop rather than take_sleeper, so its entry is still listed.
                if (!me.woken) std::erase(sleepers_, &me);
            }
            if (stop_.load()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            std::size_t left = queued_.fetch_sub(1) - 1;
            // More work than the awake threads can take: pass the wake-up on.
            if (left > spinning_.load()) wake = take_sleeper();
        }
        // Notified before the task runs, so the next thread need not wait for it to finish.
        if (wake) wake->cv.notify_one();
        run_guarded(task);
    }
}

}  // namespace corvanta::runtime
