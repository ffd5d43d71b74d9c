/*
 * Computes levels, converts samples for storage or JSON, and reads the wall clock, keeping no
 * state.
 */
#include "audio/sample_math.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace corvanta::audio {

float rms(std::span<const float> samples) {
    // Avoids dividing zero by zero, which would give NaN.
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

int16_t recorder_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    float scaled = sample * 32767.0f;
    // Limits are checked before the cast, since converting an out-of-range float to an integer is
    // undefined.
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<int16_t>(scaled);  // truncation toward zero, in range
}

Json f32_json(float value) {
    if (!std::isfinite(value)) return Json();
    char text[32];
    // to_chars writes no terminator, so one byte is reserved for the one strtod needs.
    auto result = std::to_chars(text, text + sizeof text - 1, value);
    *result.ptr = '\0';
    return Json(std::strtod(text, nullptr));
}

uint64_t epoch_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace corvanta::audio
