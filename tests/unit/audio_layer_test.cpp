// The audio layer's device-free pieces: default configuration choice, the sample ring, the
// converter, the WAV writer and the sample conversions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "audio/device.hpp"
#include "audio/resampler.hpp"
#include "audio/sample_math.hpp"
#include "audio/sample_ring.hpp"
#include "audio/wav_writer.hpp"
#include "audio_support.hpp"

using namespace corvanta;
using namespace corvanta::audio;
using corvanta::testing::fresh_dir;
using corvanta::testing::read_file_bytes;
using corvanta::testing::u32_at;
namespace fs = std::filesystem;

namespace {

// Goertzel power of `freq` in `x` sampled at `rate`.
double tone_power(const std::vector<float>& x, double freq, double rate) {
    // The recurrence below keeps only its last two values, and the result is not scaled by the
    // length. Powers are therefore comparable only between calls on the same number of samples.
    double k = 2.0 * std::cos(2.0 * std::numbers::pi * freq / rate);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

}  // namespace

TEST(AudioConfig, DefaultChoiceFollowsTheRanges) {
    struct Case {
        const char* what;
        std::vector<ConfigRange> ranges;
        uint16_t channels;
        uint32_t rate;
        SampleFormat format;
    };
    // Stereo wins where offered, otherwise the smallest channel count, and float wins over the
    // other format. The rates agree with 44100 held within the range: 48000 to 48000 gives 48000,
    // and 8000 to 16000 gives 16000.
    const std::vector<Case> cases = {
        {"pulse plugin: 1..32 ch, 1..384000 Hz",
         {{SampleFormat::F32, 1, 1, 384000}, {SampleFormat::I16, 1, 1, 384000}, {SampleFormat::F32, 2, 1, 384000}},
         2, 44100, SampleFormat::F32},
        {"48 kHz-only stereo hardware", {{SampleFormat::I16, 2, 48000, 48000}}, 2, 48000, SampleFormat::I16},
        {"mono microphone up to 16 kHz", {{SampleFormat::I16, 1, 8000, 16000}}, 1, 16000, SampleFormat::I16},
        {"no stereo: smallest count", {{SampleFormat::F32, 4, 8000, 96000}, {SampleFormat::F32, 6, 8000, 96000}}, 4,
         44100, SampleFormat::F32},
        {"float preferred over the first format", {{SampleFormat::I16, 2, 8000, 48000}, {SampleFormat::F32, 2, 8000, 48000}},
         2, 44100, SampleFormat::F32},
    };
    for (const auto& c : cases) {
        auto config = pick_default_config(c.ranges);
        ASSERT_TRUE(config) << c.what;
        EXPECT_EQ(config->channels, c.channels) << c.what;
        EXPECT_EQ(config->sample_rate, c.rate) << c.what;
        EXPECT_EQ(config->format, c.format) << c.what;
    }
    // With no ranges there is nothing to choose, and the result is empty.
    EXPECT_FALSE(pick_default_config({}));
}

TEST(SampleRing, HoldsExactlyItsCapacityAndDropsTheNewestSamples) {
    // The capacity must be exact, neither one slot less nor rounded up to a power of two. Floats
    // hold whole numbers exactly well past 240000, so the values can serve as positions.
    SampleRing ring(240000);
    for (int i = 0; i < 240000; ++i) ASSERT_TRUE(ring.push(static_cast<float>(i)));
    // A full ring refuses the new sample and overwrites nothing.
    EXPECT_FALSE(ring.push(-1.0f));
    EXPECT_FALSE(ring.push(-2.0f));
    EXPECT_EQ(ring.read_available(), 240000u);
    float first[3];
    ASSERT_EQ(ring.pop(first, 3), 3u);
    EXPECT_EQ(first[0], 0.0f);  // the oldest samples survive
    EXPECT_EQ(first[2], 2.0f);
    EXPECT_TRUE(ring.push(7.0f));  // room again once the consumer has read
}

TEST(Resampler, ConvertsToSixteenKilohertzAndFlushesTheDelay) {
    auto r = Resampler::create(48000, 16000);
    ASSERT_TRUE(r) << r.error();
    // Sized by the converter's own bound for 1024 input samples; the same buffer serves every
    // process and flush call.
    std::vector<float> out((*r)->output_max(1024));
    std::vector<float> all;
    std::vector<float> chunk(1024);
    size_t t = 0;
    for (int c = 0; c < 47; ++c) {  // 48128 samples: 1.0027 s of a 440 Hz tone
        // t runs on across the chunks, so the tone has no phase jump at their borders.
        for (auto& s : chunk) s = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t++ / 48000.0));
        auto n = (*r)->process(chunk, out);
        ASSERT_TRUE(n) << n.error();
        ASSERT_LE(*n, out.size());
        all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(*n));
    }
    size_t before_flush = all.size();
    // One flush call may not return everything, so it is repeated until it yields no samples.
    for (;;) {
        auto n = (*r)->flush(out);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(*n));
    }
    EXPECT_LT(before_flush, all.size()) << "the converter holds some output back until the flush";
    // 48128 / 3 is about 16042.7, so the total may be 16041 to 16044 samples.
    EXPECT_NEAR(static_cast<double>(all.size()), 48128.0 / 3.0, 2.0);
    // Leaves out both ends, where the converter starts and runs out of input. The 12000 samples
    // are 0.75 s, which holds whole cycles of both tones (330 and 450), so little of the 440 Hz
    // power leaks into the 600 Hz reading.
    std::vector<float> middle(all.begin() + 2000, all.begin() + 14000);
    EXPECT_GT(tone_power(middle, 440.0, 16000), 100.0 * tone_power(middle, 600.0, 16000));
}

TEST(Resampler, RateZeroIsRefusedWithTheConvertersText) {
    auto r = Resampler::create(0, 16000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "I/O ratio out-of-range");
}

TEST(WavWriter, WritesTheHeaderAtOnceAndTheLengthsAtFinalize) {
    fs::path dir = fresh_dir("audio-wav");
    fs::path path = dir / "a.wav";
    auto w = WavWriter::create_new(path, 16000, 1);
    ASSERT_TRUE(w) << w.error();
    auto header = read_file_bytes(path);
    ASSERT_EQ(header.size(), 44u) << "the header is on disk before any sample";
    // With no samples this length is 36. It grows with the data, so five samples of 2 bytes make
    // it 46, and the file 44 + 10 = 54 bytes.
    EXPECT_EQ(u32_at(header, 4), 36u);
    EXPECT_EQ(u32_at(header, 40), 0u);
    for (int16_t s : {int16_t(0), int16_t(1), int16_t(-1), int16_t(32767), int16_t(-32768)})
        EXPECT_TRUE((*w)->write_sample(s));
    ASSERT_TRUE((*w)->finalize());
    auto bytes = read_file_bytes(path);
    const std::vector<uint8_t> expected_header = {
        'R', 'I', 'F', 'F', 46, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 10, 0, 0, 0};
    ASSERT_EQ(bytes.size(), 54u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44), expected_header);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 44, bytes.end()),
              (std::vector<uint8_t>{0, 0, 1, 0, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x80}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the recording.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove_all(dir);
}

TEST(WavWriter, DiscardingAnUnfinalisedWriterFinalisesTheFile) {
    fs::path dir = fresh_dir("audio-wav-drop");
    fs::path path = dir / "b.wav";
    {
        auto w = WavWriter::create_new(path, 16000, 1);
        ASSERT_TRUE(w);
        // The values wrap past 32767, which does not matter because only the byte count is
        // checked: 100000 samples of 2 bytes. The writer is then destroyed without finalize(), and
        // its destructor has to fill in the lengths.
        for (int i = 0; i < 100000; ++i) (*w)->write_sample(static_cast<int16_t>(i));  // crosses the buffer size
    }
    auto bytes = read_file_bytes(path);
    ASSERT_EQ(bytes.size(), 44u + 200000u);
    EXPECT_EQ(u32_at(bytes, 4), 36u + 200000u);
    EXPECT_EQ(u32_at(bytes, 40), 200000u);
    fs::remove_all(dir);
}

TEST(WavWriter, NeverOpensAnExistingNameOrFollowsAPlantedLink) {
    fs::path dir = fresh_dir("audio-wav-excl");
    fs::path existing = dir / "taken.wav";
    { std::ofstream(existing) << "keep me"; }
    int e = 0;
    auto w = WavWriter::create_new(existing, 16000, 1, &e);
    ASSERT_FALSE(w);
    EXPECT_EQ(e, EEXIST);
    EXPECT_EQ(w.error(), "File exists (os error 17)");
    // Still the 7 bytes of the original text: the refusal must come before any truncation.
    EXPECT_EQ(read_file_bytes(existing).size(), 7u);

    fs::path victim = dir / "victim.txt";
    { std::ofstream(victim) << "precious"; }
    fs::path link = dir / "link.wav";
    fs::create_symlink(victim, link);
    // Cleared so that the EEXIST checked below cannot be left over from the first attempt.
    e = 0;
    auto via_link = WavWriter::create_new(link, 16000, 1, &e);
    ASSERT_FALSE(via_link);
    EXPECT_EQ(e, EEXIST);
    EXPECT_EQ(read_file_bytes(victim), (std::vector<uint8_t>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));

    fs::path dangling = dir / "dangling.wav";
    // The link's target does not exist, so an ordinary creating open would follow the link and
    // create nowhere.wav. Creation has to fail because the link's own name is taken.
    fs::create_symlink(dir / "nowhere.wav", dangling);
    EXPECT_FALSE(WavWriter::create_new(dangling, 16000, 1));
    EXPECT_FALSE(fs::exists(dir / "nowhere.wav"));
    fs::remove_all(dir);
}

TEST(WavWriter, AWriteFailureIsReportedByFinalize) {
    // This device opens normally and fails each write with ENOSPC, which gives a full disk on
    // demand.
    UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    auto w = WavWriter::from_fd(std::move(fd), 16000, 1);
    EXPECT_TRUE(w->has_write_error()) << "the header write already fails";
    bool all_ok = true;
    // The loop carries on after a failure, and enough samples are written that buffering cannot
    // hide the error from write_sample. The writer must keep the error until finalize() reports
    // it.
    for (int i = 0; i < 40000; ++i) all_ok &= w->write_sample(1);
    EXPECT_FALSE(all_ok);
    EXPECT_EQ(w->data_bytes(), 0u) << "bytes that failed are not counted";
    auto done = w->finalize();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "No space left on device (os error 28)");
}

TEST(SampleMath, RecorderPcm16AndLevels) {
    struct Case {
        float in;
        int16_t out;
    };
    // The results follow from scaling by 32767, dropping the fraction and saturating: 0.5 gives
    // 16383.5 and so 16383, while -1.5 stops at -32768. That lowest value is reached only from
    // below -1.0, and NaN becomes 0.
    const Case cases[] = {{1.0f, 32767},    {-1.0f, -32767}, {0.5f, 16383},      {-0.5f, -16383},
                          {1.5f, 32767},    {-1.5f, -32768}, {0.0f, 0},          {-1.00004f, -32768},
                          {NAN, 0},         {INFINITY, 32767}, {-INFINITY, -32768}, {0.00003f, 0}};
    for (const auto& c : cases) EXPECT_EQ(recorder_pcm16(c.in), c.out) << c.in;

    const std::vector<float> alternating = {0.5f, -0.5f, 0.5f, -0.5f};
    EXPECT_FLOAT_EQ(rms(alternating), 0.5f);
    // An empty block has no mean to take; the level must be 0, not the NaN of 0 / 0.
    EXPECT_EQ(rms({}), 0.0f);
}

TEST(SampleMath, F32NumbersPrintShortAndNonFiniteAsNull) {
    // Widened to double, 0.1f would print as 0.10000000149 and more digits. The text must be the
    // short decimal of the float.
    EXPECT_EQ(dump_json(f32_json(0.1f)), "0.1");
    EXPECT_EQ(dump_json(f32_json(0.1618f)), "0.1618");
    // JSON has no form for NaN or infinity.
    EXPECT_EQ(dump_json(f32_json(NAN)), "null");
    EXPECT_EQ(dump_json(f32_json(-INFINITY)), "null");
    // 0.25 is exact in binary, so float and double agree and equality can be tested.
    EXPECT_EQ(f32_json(0.25f).get<double>(), 0.25);
}
