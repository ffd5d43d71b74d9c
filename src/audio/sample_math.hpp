// Small sample computations shared by the capture modules; pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>

#include "util/json.hpp"

namespace corvanta::audio {

// Root mean square in 32-bit float: sqrt(sum of squares / n); 0.0 for no samples.
float rms(std::span<const float> samples);

// The mean of each complete frame of `channels` interleaved samples; a trailing partial frame is
// ignored. `emit` is called once per frame, in order. `channels` must be at least 1.
template <class Emit>
void for_each_frame_mean(std::span<const float> interleaved, uint16_t channels, Emit&& emit) {
    const size_t frames = interleaved.size() / channels;
    const float divisor = static_cast<float>(channels);
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (uint16_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
        emit(sum / divisor);
    }
}

// The recorder's 16-bit conversion: x * 32767, clamped to [-32768, 32767], truncated toward
// zero; NaN gives 0 (so -1.0 gives -32767 and -1.5 gives -32768).
int16_t recorder_pcm16(float sample);

// A 32-bit float as a JSON number with its shortest decimal form ("0.1", not the widened
// 0.10000000149011612); null when not finite.
Json f32_json(float value);

// Milliseconds since the Unix epoch from the system clock (whole seconds * 1000 plus the
// sub-second nanoseconds / 1e6, truncated).
uint64_t epoch_millis();

}  // namespace corvanta::audio
