// A fixed set of threads that run posted tasks in order of posting. A thread that has just
// finished a task stays awake for a short while before it sleeps, so back-to-back calls (an IPC
// burst) find it ready instead of paying a futex wake-up each; a post wakes a sleeping thread
// only when no awake one is free to take it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::runtime {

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

    void post(std::function<void()> task);

    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

private:
    void run();
    bool spin_for_work();

    const Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::atomic<std::size_t> queued_{0};     // queue_.size(), readable without the lock
    std::atomic<unsigned> spinning_{0};      // threads awake and looking for work
    unsigned sleeping_ = 0;                  // under mutex_
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace corvanta::runtime
