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
    for (unsigned i = 0; i < n; ++i) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
            run();
        });
    }
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void TaskPool::post(Task task) {
    bool wake = false;
    {
        auto lock = lock_briefly_held(mutex_);
        queue_.push_back(std::move(task));
        std::size_t waiting = queued_.fetch_add(1) + 1;
        // Awake threads take the work themselves; a sleeper is woken for what they cannot cover.
        wake = sleeping_ > 0 && waiting > spinning_.load();
    }
    if (wake) wake_.notify_one();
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

bool TaskPool::spin_for_work() {
    if (options_.spin.count() <= 0) return false;
    if (spinning_.fetch_add(1) >= options_.max_spinning) {
        spinning_.fetch_sub(1);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.spin;
    bool found = false;
    for (unsigned i = 0;; ++i) {
        if (queued_.load(std::memory_order_acquire) > 0 || stop_.load(std::memory_order_relaxed)) {
            found = true;
            break;
        }
        cpu_relax();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= deadline) break;
    }
    spinning_.fetch_sub(1);
    return found;
}

void TaskPool::run() {
    for (;;) {
        Task task;
        {
            auto lock = lock_briefly_held(mutex_);
            while (queue_.empty() && !stop_.load()) {
                lock.unlock();
                bool found = spin_for_work();
                lock = lock_briefly_held(mutex_);
                if (found || !queue_.empty() || stop_.load()) continue;
                ++sleeping_;
                wake_.wait(lock, [this] { return !queue_.empty() || stop_.load(); });
                --sleeping_;
            }
            if (stop_.load()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            std::size_t left = queued_.fetch_sub(1) - 1;
            // More work than the awake threads can take: pass the wake-up on.
            if (left > spinning_.load() && sleeping_ > 0) wake_.notify_one();
        }
        run_guarded(task);
    }
}

}  // namespace corvanta::runtime
