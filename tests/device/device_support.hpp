// Helpers of the device tests, which run against the private PulseAudio of .ci/pulse-setup.sh
// (sinks "vsink", the default output, and "micfeed", fed into the default input "vmic").
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/wait.hpp"
#include "util/process.hpp"

namespace corvanta::testing {

namespace fs = std::filesystem;

#define REQUIRE_TEST_PULSE()                                                                 \
    do {                                                                                     \
        if (!std::getenv("PULSE_SERVER") || !std::getenv("CORVANTA_TEST_PULSE_DIR"))         \
            GTEST_SKIP() << "needs the test PulseAudio (source .ci/pulse-setup.sh)";          \
    } while (0)

inline std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}
using test_support::wait_until;

inline std::string mic_sink() { return env_or("CORVANTA_TEST_MIC_SINK", "micfeed"); }
inline std::string output_sink() { return env_or("CORVANTA_TEST_OUTPUT_SINK", "vsink"); }

inline fs::path scratch_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("corvanta-dev-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Speech synthesised by espeak-ng into a WAV file (22050 Hz mono).
inline fs::path speech_wav(const fs::path& dir, const std::string& text) {
    fs::path wav = dir / "speech.wav";
    auto out = process::run({"espeak-ng", "-w", wav.string(), text});
    EXPECT_TRUE(out && out->status.success()) << "espeak-ng failed";
    return wav;
}

// A sine tone written by sox.
inline fs::path tone_wav(const fs::path& dir, double freq, double seconds) {
    fs::path wav = dir / ("tone" + std::to_string(static_cast<int>(freq)) + ".wav");
    auto out = process::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(), "synth",
                             std::to_string(seconds), "sine", std::to_string(freq), "vol", "0.5"});
    EXPECT_TRUE(out && out->status.success()) << "sox failed";
    return wav;
}

// Plays a file into a sink and waits until it has been played.
inline void play_into(const std::string& sink, const fs::path& wav) {
    auto out = process::run({"paplay", "-d", sink, wav.string()});
    EXPECT_TRUE(out && out->status.success()) << "paplay failed: " << (out ? out->stderr_text : out.error());
}

// Sound-server clients of this test process only: other tests (hosts started by the end-to-end
// tests, say) may connect to the same server at the same time.
inline size_t pulse_client_count() {
    auto out = process::run({"pactl", "list", "clients"});
    if (!out) return 0;
    std::string mine = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    size_t n = 0;
    for (size_t at = out->stdout_text.find(mine); at != std::string::npos; at = out->stdout_text.find(mine, at + 1)) ++n;
    return n;
}

using test_support::read_file_bytes;

inline uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A 16-bit PCM WAV as our writers produce it: the header fields and the samples as floats.
struct Wav {
    uint32_t riff_size = 0;
    uint16_t format = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint32_t byte_rate = 0;
    uint16_t bits = 0;
    uint32_t data_size = 0;
    size_t file_size = 0;
    std::vector<float> samples;
};

inline Wav parse_wav(const std::vector<uint8_t>& b) {
    Wav w;
    w.file_size = b.size();
    if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF") return w;
    w.riff_size = le32(&b[4]);
    w.format = le16(&b[20]);
    w.channels = le16(&b[22]);
    w.sample_rate = le32(&b[24]);
    w.byte_rate = le32(&b[28]);
    w.bits = le16(&b[34]);
    w.data_size = le32(&b[40]);
    for (size_t i = 44; i + 1 < b.size(); i += 2) w.samples.push_back(static_cast<int16_t>(le16(&b[i])) / 32768.0f);
    return w;
}

inline double rms_of(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0;
    to = std::min(to, x.size());
    if (to <= from) return 0;
    for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// The loudest RMS over windows of `window` samples.
inline double loudest_window_rms(const std::vector<float>& x, size_t window) {
    double best = 0;
    for (size_t i = 0; i + window <= x.size(); i += window / 2) best = std::max(best, rms_of(x, i, i + window));
    return best;
}

inline double goertzel_power(const float* x, size_t n, double freq, double rate) {
    double k = 2.0 * std::cos(2.0 * std::numbers::pi * freq / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The strongest frequency between lo and hi in 1 Hz steps.
inline double dominant_frequency(const std::vector<float>& x, double rate, double lo, double hi) {
    double best_f = lo, best_p = -1;
    for (double f = lo; f <= hi; f += 1.0) {
        double p = goertzel_power(x.data(), x.size(), f, rate);
        if (p > best_p) {
            best_p = p;
            best_f = f;
        }
    }
    return best_f;
}

}  // namespace corvanta::testing
