// Taking a mutex that is held only for a few instructions (a queue's push or swap) by threads
// that hand work to each other many thousand times a second. A plain lock sleeps in the kernel
// at the first contention and its unlock then pays a wake-up; both cost far more than waiting
// out the holder. This spins a short while first and sleeps only if the holder stays.
#pragma once

#include <mutex>

#include "util/cpu_relax.hpp"

namespace corvanta {

inline std::unique_lock<std::mutex> lock_briefly_held(std::mutex& mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    for (unsigned i = 0; !lock.owns_lock() && i < 128; ++i) {
        cpu_relax();
        lock.try_lock();
    }
    if (!lock.owns_lock()) lock.lock();
    return lock;
}

}  // namespace corvanta
