// Feedback tones through the test PulseAudio: the default output's monitor is recorded with
// parecord while the three tones play; each burst is identified by its frequency.
#include <algorithm>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "../unit/audio_support.hpp"
#include "commands/audio_feedback.hpp"
#include "device_support.hpp"

using namespace corvanta;
using namespace corvanta::testing;
using namespace std::chrono_literals;

namespace {

// Reads raw float32 stereo 48 kHz from a parecord child until told to stop.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& sink) {
        auto child = process::Child::spawn({"parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                            "--latency-msec=10", "-d", sink + ".monitor"});
        if (!child) return;
        child_ = std::move(child).value();
        reader_ = std::thread([this] {
            char buf[8192];
            for (;;) {
                ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                bytes_.insert(bytes_.end(), buf, buf + n);
            }
        });
    }
    ~MonitorRecorder() { stop(); }
    bool ok() const { return child_ != nullptr; }
    size_t frames() {
        std::lock_guard lock(mutex_);
        return bytes_.size() / 8;
    }
    void stop() {
        if (!child_) return;
        (void)child_->kill();
        child_->wait();
        if (reader_.joinable()) reader_.join();
        child_.reset();
    }
    // Channel `c` of the recording.
    std::vector<float> channel(int c) {
        std::lock_guard lock(mutex_);
        std::vector<float> out;
        for (size_t i = 0; i + 8 <= bytes_.size(); i += 8) {
            float v;
            std::memcpy(&v, &bytes_[i + 4 * c], 4);
            out.push_back(v);
        }
        return out;
    }

private:
    std::unique_ptr<process::Child> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<char> bytes_;
};

struct Burst {
    size_t begin;
    size_t end;
};

// Runs of samples above `threshold`, joined across gaps shorter than `gap`.
std::vector<Burst> bursts(const std::vector<float>& x, float threshold, size_t gap) {
    std::vector<Burst> out;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::abs(x[i]) < threshold) continue;
        if (!out.empty() && i - out.back().end < gap) out.back().end = i;
        else out.push_back({i, i});
    }
    return out;
}

// One tone: its stretches of sound, which are several when playback underran on a busy machine
// (the server then plays silence and the rest of the tone after it; no sample is lost).
struct Tone {
    std::vector<Burst> parts;
    size_t sounding() const {
        size_t n = 0;
        for (const Burst& b : parts) n += b.end - b.begin;
        return n;
    }
    const Burst& longest() const {
        return *std::max_element(parts.begin(), parts.end(), [](const Burst& a, const Burst& b) {
            return a.end - a.begin < b.end - b.begin;
        });
    }
};

// Bursts closer than `gap` belong to one tone (the tones are started 600 ms apart).
std::vector<Tone> tones(const std::vector<Burst>& found, size_t gap) {
    std::vector<Tone> out;
    for (const Burst& b : found) {
        if (!out.empty() && b.begin - out.back().parts.back().end < gap) out.back().parts.push_back(b);
        else out.push_back({{b}});
    }
    return out;
}

}  // namespace

TEST(FeedbackTonesDevice, EachToneSoundsAtItsFrequencyForItsDuration) {
    REQUIRE_TEST_PULSE();
    LogCapture logs;
    auto service = AudioFeedbackService::create();
    ASSERT_TRUE(service) << service.error();
    EXPECT_TRUE(logs.contains("[AudioFeedback] Using output device: default"));
    EXPECT_TRUE(logs.contains("[AudioFeedback] Output: 44100Hz, 2 channels"));
    EXPECT_TRUE(logs.contains("[AudioFeedback] Keep-alive output stream started"));

    MonitorRecorder rec(output_sink());
    ASSERT_TRUE(rec.ok());
    for (int i = 0; i < 100 && rec.frames() < 4800; ++i) std::this_thread::sleep_for(20ms);
    (*service)->start_beep(BeepKind::Completion);
    std::this_thread::sleep_for(600ms);
    (*service)->start_beep(BeepKind::Release);
    std::this_thread::sleep_for(600ms);
    (*service)->start_beep(BeepKind::Start);
    std::this_thread::sleep_for(600ms);
    rec.stop();

    auto left = rec.channel(0);
    auto right = rec.channel(1);
    ASSERT_EQ(left.size(), right.size());
    float peak = 0, max_diff = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        peak = std::max(peak, std::abs(left[i]));
        max_diff = std::max(max_diff, std::abs(left[i] - right[i]));
    }
    EXPECT_LT(max_diff, 1e-4f) << "left equals right";
    EXPECT_NEAR(peak, 0.1618f, 0.01f);

    // Above a quarter of the peak, a tone lasts its length less the first quarter of the 10 ms
    // attack and the last quarter of the 50 ms release: completion 0.2 s -> 0.185 s.
    auto found = tones(bursts(left, 0.25f * 0.1618f, 480), 48000 / 5);
    ASSERT_EQ(found.size(), 3u);
    const double expected_freq[] = {639, 528, 432};
    const double expected_len[] = {0.2 - 0.015, 0.15 - 0.015, 0.15 - 0.015};
    for (size_t b = 0; b < 3; ++b) {
        const Burst& longest = found[b].longest();
        std::vector<float> piece(left.begin() + static_cast<long>(longest.begin),
                                 left.begin() + static_cast<long>(longest.end));
        double f = dominant_frequency(piece, 48000, 380, 700);
        EXPECT_NEAR(f, expected_freq[b], expected_freq[b] * 0.02) << "burst " << b;
        double len = found[b].sounding() / 48000.0;
        EXPECT_NEAR(len, expected_len[b], 0.010) << "burst " << b;
    }
}
