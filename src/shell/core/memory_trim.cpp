#include "shell/core/memory_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <utility>

#include "shell/core/runtime.hpp"

namespace corvanta::memory {

Trimmer::Trimmer(std::chrono::milliseconds delay, Task trim, std::function<void(Task)> spawn)
    : delay_(delay), trim_(std::move(trim)), spawn_(std::move(spawn)) {}

void Trimmer::note_freed() {
    {
        std::lock_guard lock(mutex_);
        deadline_ = std::chrono::steady_clock::now() + delay_;
        if (pending_) return;  // the waiting task sees the later deadline
        pending_ = true;
    }
    spawn_([this] { wait_and_trim(); });
}

void Trimmer::wait_and_trim() {
    {
        std::unique_lock lock(mutex_);
        while (std::chrono::steady_clock::now() < deadline_) changed_.wait_until(lock, deadline_);
        pending_ = false;
    }
    trim_();
}

void note_large_buffer_freed() {
    // Leaked on purpose, like the pools: a waiting task may still run when the process ends.
    static auto* trimmer = new Trimmer(
        kTrimDelay,
        [] {
#if defined(__GLIBC__)
            malloc_trim(0);
#endif
        },
        [](Trimmer::Task task) { runtime::spawn_blocking(std::move(task)); });
    trimmer->note_freed();
}

}  // namespace corvanta::memory
