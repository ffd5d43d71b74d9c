// A fixed set of threads that run posted tasks in order of posting. A thread that has just
// finished a task stays awake for a short while before it sleeps, so back-to-back calls (an IPC
// burst) find it ready instead of paying a futex wake-up each; a post wakes a sleeping thread
// only when no awake one is free to take it. A task that throws is caught and logged: no task
// can end the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvanta::runtime {

// A callable run once, which may own move-only values (a reply handle, an invocation).
class Task {
public:
    Task() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    Task(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;

    void operator()() { impl_->call(); }
    explicit operator bool() const { return impl_ != nullptr; }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Model final : Concept {
        explicit Model(F&& f) : fn(std::move(f)) {}
        explicit Model(const F& f) : fn(f) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Concept> impl_;
};

class TaskPool {
public:
    struct Options {
        unsigned threads = 1;
        // How long a thread stays awake after a task; zero sleeps at once.
        std::chrono::microseconds spin{0};
        // At most this many threads stay awake at once, so an idle pool costs little CPU.
        unsigned max_spinning = 2;
        // Thread name (at most 15 characters are kept).
        std::string name = "pool";
    };

    explicit TaskPool(Options options);
    // Stops the threads (tasks still queued are dropped) and joins them.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(Task task);

    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

private:
    void run();
    void run_guarded(Task& task) noexcept;
    bool spin_for_work();

    const Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::atomic<std::size_t> queued_{0};     // queue_.size(), readable without the lock
    std::atomic<unsigned> spinning_{0};      // threads awake and looking for work
    unsigned sleeping_ = 0;                  // under mutex_
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace corvanta::runtime
