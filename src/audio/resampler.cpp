/*
 * Wraps one libsoxr converter that carries filter state from call to call. Blocks of a signal must
 * therefore pass through process in order, with flush after the last one.
 */
#include "audio/resampler.hpp"

#include <soxr.h>

#include <cmath>

namespace corvanta::audio {

Expected<std::unique_ptr<Resampler>> Resampler::create(double input_rate, double output_rate) {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t handle = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, nullptr);
    if (error || !handle) {
        // No Resampler owns the handle yet, so it is released here.
        if (handle) soxr_delete(handle);
        return err(error ? error : "cannot create the converter");
    }
    return std::unique_ptr<Resampler>(new Resampler(handle, output_rate / input_rate));
}

Resampler::~Resampler() { soxr_delete(handle_); }

size_t Resampler::output_max(size_t input_frames) const {
    // Going from 48000 to 24000 Hz, 480 frames give 2 * 240 + 16 = 496. Zero input frames still
    // give 16.
    return 2 * static_cast<size_t>(std::ceil(static_cast<double>(input_frames) * ratio_)) + 16;
}

Expected<size_t> Resampler::process(std::span<const float> input, std::span<float> out) {
    size_t consumed = 0, produced = 0;
    soxr_error_t error =
        soxr_process(handle_, input.data(), input.size(), &consumed, out.data(), out.size(), &produced);
    if (error) return err(error);
    return produced;
}

Expected<size_t> Resampler::flush(std::span<float> out) {
    size_t produced = 0;
    // A null input tells libsoxr that the signal has ended, so it releases its delayed frames.
    soxr_error_t error = soxr_process(handle_, nullptr, 0, nullptr, out.data(), out.size(), &produced);
    if (error) return err(error);
    return produced;
}

}  // namespace corvanta::audio
