// A bounded lock-free ring of mono samples between one device callback (the producer) and one
// worker thread (the consumer).
//
// Threads: `push` only from the producer thread, `read_available` and `pop` only from the
// consumer thread; `dropped` and `capacity` from any thread. Never blocks, takes no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/lockfree/spsc_queue.hpp>

namespace corvanta::audio {

class SampleRing {
public:
    explicit SampleRing(size_t capacity) : queue_(capacity), capacity_(capacity) {}
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    // Appends one sample; a full ring drops it (newer samples are lost, never older ones) and
    // counts the drop.
    bool push(float sample) {
        if (queue_.push(sample)) return true;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    size_t read_available() const { return queue_.read_available(); }

    // Takes up to `count` samples in order; returns how many were taken.
    size_t pop(float* out, size_t count) { return queue_.pop(out, count); }

    size_t capacity() const { return capacity_; }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    boost::lockfree::spsc_queue<float> queue_;
    size_t capacity_;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace corvanta::audio
