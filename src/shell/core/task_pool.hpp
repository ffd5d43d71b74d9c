// A fixed set of threads that run posted tasks in order of posting. A thread that has just
// finished a task stays awake for a short while before it sleeps, so back-to-back calls (an IPC
// burst) find it ready instead of paying a futex wake-up each; a post wakes a sleeping thread
// only when no awake one is free to take it. The thread it wakes is the one that went to sleep
// last without spinning (its caches still hold the work), so short calls stay on a few threads
// instead of going round all of them; threads that spun their time out are woken last, longest
// asleep first (under CPU load they are the ones the scheduler runs soonest). A task that throws
// is caught and logged: no task can end the process.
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
    // How many threads sleep now (for tests).
    unsigned sleeping();

private:
    // One sleeping place per thread, owned by the pool so that a waker may signal it after
    // letting go of the lock.
    struct Sleeper {
        std::condition_variable cv;
        bool woken = false;  // under mutex_
    };

    void run(Sleeper& me);
    void run_guarded(Task& task) noexcept;
    bool spin_for_work(bool& spun);
    // Takes the sleeper to wake (under mutex_), or nullptr.
    Sleeper* take_sleeper();

    const Options options_;
    std::mutex mutex_;
    std::deque<Task> queue_;
    std::vector<Sleeper> sleeper_places_;  // one per thread, made once
    // The sleeping threads, the next to wake at the back: a thread that slept without spinning
    // first (more threads were awake than needed) is woken before one that spun its time out.
    std::vector<Sleeper*> sleepers_;  // under mutex_
    std::atomic<std::size_t> queued_{0};     // queue_.size(), readable without the lock
    std::atomic<unsigned> spinning_{0};      // threads awake and looking for work
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace corvanta::runtime
