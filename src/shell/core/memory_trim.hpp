// Memory after large calls. glibc keeps what a large call's buffers freed in its arenas (one for
// each thread that allocated them) for reuse, so after a few payloads of megabytes the process
// stays hundreds of MiB larger. Once no large buffer has been freed for a short while, the free
// memory of every arena goes back to the system (malloc_trim); a burst of large calls reuses the
// memory meanwhile instead of faulting in fresh pages for every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace corvanta::memory {

// Buffers from this size up count as large.
inline constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds kTrimDelay{500};

// Trims once `delay` has passed since the last note. Thread-safe; must outlive the tasks it spawns.
class Trimmer {
public:
    using Task = std::function<void()>;
    Trimmer(std::chrono::milliseconds delay, Task trim, std::function<void(Task)> spawn);

    // A large buffer was freed, or is about to be. At most one waiting task is spawned at a time.
    void note_freed();

private:
    void wait_and_trim();

    const std::chrono::milliseconds delay_;
    const Task trim_;
    const std::function<void(Task)> spawn_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point deadline_{};
    bool pending_ = false;
};

// The process's trimmer: malloc_trim on the pool of short blocking calls, which holds one of its
// threads while it waits.
void note_large_buffer_freed();

inline void note_freed_if_large(std::size_t bytes) {
    if (bytes >= kLargeBuffer) note_large_buffer_freed();
}

}  // namespace corvanta::memory
