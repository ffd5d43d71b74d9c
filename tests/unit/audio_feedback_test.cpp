// Tone synthesis at the output-callback level, sample-exact.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "commands/audio_feedback.hpp"

using namespace corvanta;

namespace {

// Renders `frames` frames in buffers of `chunk` frames; returns channel 0.
std::vector<float> render(BeepState& s, size_t frames, uint16_t channels, size_t chunk = 441,
                          std::vector<float>* interleaved_out = nullptr) {
    // The state is passed by reference and carries position and phase from one buffer to the next,
    // so the chunk size must not change the result.
    std::vector<float> all;
    std::vector<float> buffer;
    for (size_t done = 0; done < frames; done += chunk) {
        size_t n = std::min(chunk, frames - done);
        // The filler is far above any tone sample, so a sample that render_beep leaves unwritten
        // fails the silence and peak checks.
        buffer.assign(n * channels, 123.0f);
        render_beep(s, buffer, channels);
        if (interleaved_out) interleaved_out->insert(interleaved_out->end(), buffer.begin(), buffer.end());
        for (size_t f = 0; f < n; ++f) all.push_back(buffer[f * channels]);
    }
    return all;
}

size_t sounding_frames(const std::vector<float>& x) {
    // From the first frame to the last non-zero one (the first frame of a tone is exactly 0).
    size_t last = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // All-silent input leaves last at 0 and so gives 1, not 0.
        if (x[i] != 0.0f) last = i;
    }
    return last + 1;
}

}  // namespace

TEST(BeepKinds, TextMapsExactly) {
    // Matching is case-sensitive and does not trim; whatever is not exactly "completion" or
    // "release" becomes Start, the empty text included.
    const std::pair<const char*, BeepKind> cases[] = {
        {"completion", BeepKind::Completion}, {"release", BeepKind::Release}, {"start", BeepKind::Start},
        {"START", BeepKind::Start},           {"", BeepKind::Start},          {"Release", BeepKind::Start},
        {"completion ", BeepKind::Start},
    };
    for (auto [text, kind] : cases) EXPECT_EQ(beep_kind_from_text(text), kind) << '"' << text << '"';
}

TEST(BeepSynthesis, LengthsAndFadesAtBothRates) {
    struct Case {
        uint32_t rate;
        BeepKind kind;
        uint64_t total;
        uint64_t attack;
        uint64_t release;
    };
    // The counts are durations times the rate: completion lasts 200 ms and the others 150 ms, with
    // a 10 ms attack and a 50 ms release. At 44100 Hz, 150 ms is 6615 frames.
    const Case cases[] = {
        {48000, BeepKind::Completion, 9600, 480, 2400}, {48000, BeepKind::Release, 7200, 480, 2400},
        {48000, BeepKind::Start, 7200, 480, 2400},      {44100, BeepKind::Completion, 8820, 441, 2205},
        {44100, BeepKind::Release, 6615, 441, 2205},    {44100, BeepKind::Start, 6615, 441, 2205},
    };
    for (const auto& c : cases) {
        BeepState s = BeepState::for_rate(c.rate);
        EXPECT_EQ(s.attack_samples, c.attack);
        EXPECT_EQ(s.release_samples, c.release);
        arm_beep(s, c.kind);
        EXPECT_EQ(s.total_samples, c.total);
        // The extra 2000 frames run past the end, to see the silence after the tone and the
        // cleared active flag.
        auto x = render(s, c.total + 2000, 1);
        EXPECT_EQ(x[0], 0.0f);
        EXPECT_EQ(sounding_frames(x), c.total) << c.rate;
        EXPECT_FALSE(s.active);
        for (size_t i = c.total; i < x.size(); ++i) ASSERT_EQ(x[i], 0.0f);
        // The envelope: the peak of the attack grows, the middle holds full amplitude, the release falls.
        float peak = 0.0f;
        for (float v : x) peak = std::max(peak, std::abs(v));
        EXPECT_LE(peak, 0.1618f);
        EXPECT_GT(peak, 0.16f);
        auto window_peak = [&](size_t from, size_t to) {
            float p = 0;
            for (size_t i = from; i < to; ++i) p = std::max(p, std::abs(x[i]));
            return p;
        };
        size_t period = c.rate / 400;  // longer than one cycle of each tone
        // At 48000 Hz the window is 120 frames, a quarter of the 480-frame attack, so the gain
        // stays near 0.25 and under one half.
        EXPECT_LT(window_peak(0, period), 0.5f * 0.1618f);
        EXPECT_GT(window_peak(c.attack, c.attack + period), 0.155f);
        // The last 120 of 2400 release frames have a gain of at most 0.05; the added 0.01 is
        // tolerance.
        EXPECT_LT(window_peak(c.total - period, c.total), 0.05f * 0.1618f + 0.01f);
        // Centred half way down the release, where the gain is about 0.5.
        EXPECT_NEAR(window_peak(c.total - c.release / 2 - period / 2, c.total - c.release / 2 + period / 2),
                    0.5f * 0.1618f, 0.01f);
    }
}

TEST(BeepSynthesis, TheEnvelopeIsExactAtKnownPositions) {
    BeepState s = BeepState::for_rate(48000);
    arm_beep(s, BeepKind::Start);
    const float inc = (2.0f * 3.14159274f * 432.0f) / 48000.0f;
    EXPECT_EQ(s.phase_increment, inc);
    auto x = render(s, 7200, 1, 7200);
    // Frame 240 is half way up the attack; its phase is the sum of 240 increments modulo 2 pi.
    float phase = 0.0f;
    // Repeats the additions one by one because the comparison is exact: 240 * inc in one step
    // would round differently.
    for (int i = 0; i < 240; ++i) phase = std::fmod(phase + inc, 2.0f * 3.14159274f);
    EXPECT_EQ(x[240], std::sin(phase) * 0.5f * 0.1618f);
}

TEST(BeepSynthesis, StereoChannelsAreIdenticalAndIdleIsExactZero) {
    BeepState s = BeepState::for_rate(44100);
    std::vector<float> interleaved;
    // Nothing is armed yet, so this renders the idle state.
    render(s, 1000, 2, 441, &interleaved);
    for (float v : interleaved) ASSERT_EQ(v, 0.0f);
    interleaved.clear();
    arm_beep(s, BeepKind::Completion);
    // 9000 frames stay inside the 9600-frame tone, so real samples are compared.
    render(s, 9000, 2, 512, &interleaved);
    for (size_t f = 0; f + 1 < interleaved.size(); f += 2) ASSERT_EQ(interleaved[f], interleaved[f + 1]);
}

TEST(BeepSynthesis, AShorterLastFrameCarriesTheSameValue) {
    BeepState s = BeepState::for_rate(48000);
    arm_beep(s, BeepKind::Start);
    std::vector<float> buffer(5 * 2 + 1, 9.0f);  // five stereo frames and one lone sample
    render_beep(s, buffer, 2);
    // The lone eleventh sample counts as a frame of its own and advances the position from 5 to 6.
    EXPECT_EQ(s.position, 6u);
    EXPECT_NE(buffer[10], 9.0f);
}

TEST(BeepSynthesis, ARetriggerRestartsFromTheFirstFrameWithoutAFadeOut) {
    BeepState s = BeepState::for_rate(48000);
    arm_beep(s, BeepKind::Start);
    auto first = render(s, 3000, 1);
    // The tone is still sounding at frame 3000 of 7200 when it is armed again.
    EXPECT_GT(std::abs(first.back()), 0.0f);
    arm_beep(s, BeepKind::Release);
    EXPECT_EQ(s.position, 0u);
    EXPECT_EQ(s.phase, 0.0f);
    auto second = render(s, 8000, 1);
    EXPECT_EQ(second[0], 0.0f) << "cut at once, the new tone starts at its silent first frame";
    // Exactly one new tone is heard, with nothing left over from the interrupted one.
    EXPECT_EQ(sounding_frames(second), 7200u);
}
