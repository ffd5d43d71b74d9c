// A stop flag that a polling thread can also sleep on: `sleep_for` returns early once the flag
// is raised, so a stop does not wait out the poll interval.
//
// Threads: any; `raise`/`store` and `load` never block for long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvanta::audio {

class StopSignal {
public:
    bool load() const { return flag_.load(); }
    void store(bool value) {
        {
            std::lock_guard lock(mutex_);
            flag_.store(value);
        }
        if (value) cv_.notify_all();
    }
    // Sleeps for `duration` or until the flag is raised; returns the flag.
    template <class Rep, class Period>
    bool sleep_for(std::chrono::duration<Rep, Period> duration) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, duration, [this] { return flag_.load(); });
        return flag_.load();
    }

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace corvanta::audio
