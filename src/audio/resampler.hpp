// One-channel sample-rate conversion of 32-bit float samples over libsoxr.
//
// Threads: one owner thread at a time; no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "util/expected.hpp"

struct soxr;

namespace corvanta::audio {

class Resampler {
public:
    // Fails with libsoxr's own text (a rate of 0 gives "I/O ratio out-of-range").
    static Expected<std::unique_ptr<Resampler>> create(double input_rate, double output_rate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Room the output of one call with `input_frames` frames needs: twice the nominal count
    // plus a margin (the converter keeps what does not fit for the next call).
    size_t output_max(size_t input_frames) const;

    // Consumes all of `input`; writes up to out.size() frames and returns their number.
    Expected<size_t> process(std::span<const float> input, std::span<float> out);

    // Ends the input: writes up to out.size() of the frames still held back (the converter's
    // delay). Call until it returns 0.
    Expected<size_t> flush(std::span<float> out);

private:
    Resampler(soxr* handle, double ratio) : handle_(handle), ratio_(ratio) {}
    soxr* handle_;
    double ratio_;
};

}  // namespace corvanta::audio
