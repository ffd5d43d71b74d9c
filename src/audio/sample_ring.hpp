// A bounded lock-free ring of mono samples between one device callback (the producer) and one
// worker thread (the consumer).
//
// Threads: `push` only from the producer thread, `read_available` and `pop` only from the
// consumer thread; `capacity` from any thread. Never blocks, takes no lock.
#pragma once

#include <cstddef>

#include <boost/lockfree/spsc_queue.hpp>

namespace corvanta::audio {

class SampleRing {
public:
    explicit SampleRing(size_t capacity) : queue_(capacity), capacity_(capacity) {}
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    // Appends one sample; a full ring drops it silently (newer samples are lost, never older
    // ones) and returns false.
    bool push(float sample) { return queue_.push(sample); }

    size_t read_available() const { return queue_.read_available(); }

    // Takes up to `count` samples in order; returns how many were taken.
    size_t pop(float* out, size_t count) { return queue_.pop(out, count); }

    size_t capacity() const { return capacity_; }

private:
    boost::lockfree::spsc_queue<float> queue_;
    size_t capacity_;
};

}  // namespace corvanta::audio
