// A value and the mutex that guards it, for state that several threads read and write (a status
// that a device callback updates and a command reads, a stream handle a start and a stop share).
// Whoever touches `value` holds `mutex`; the owner decides the lock order with its other locks.
#pragma once

#include <mutex>

namespace corvanta {

template <class T>
struct Guarded {
    std::mutex mutex;
    T value{};
};

}  // namespace corvanta
