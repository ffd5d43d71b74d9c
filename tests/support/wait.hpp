// A bounded wait on a condition: the one way tests wait for something that happens elsewhere.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace corvanta::test_support {

// Polls `done` every `step` until it holds or `limit` has passed; true when it holds. `done` is
// checked once more when the time is up.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace corvanta::test_support
