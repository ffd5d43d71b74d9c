// The recorder without a device: the input callback, the processing pipeline over a filled ring
// into real files, the file naming and `native_audio_read_file`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "audio_support.hpp"
#include "commands/native_audio.hpp"

using namespace corvanta;
using namespace corvanta::testing;
namespace fs = std::filesystem;

namespace {

// Samples are pushed through the recorder's input callback or straight into a ring, and the
// results are read back from the ring or from the WAV file on disk. This helper joins the three
// parts of a pipeline: the shared ring, a converter from the device rate to 16 kHz and a mono
// writer that creates the file. It gives null if the converter or the file cannot be made, so
// callers assert on it first. The pipeline tests that inspect the file destroy the pipeline before
// reading, so that its writer is gone by then. The remaining tests cover file naming and the
// command bodies, which find their recorder through the app.
std::unique_ptr<RecorderPipeline> pipeline_into(const fs::path& file, uint32_t rate,
                                                std::shared_ptr<audio::SampleRing> ring) {
    auto converter = audio::Resampler::create(rate, 16000);
    auto writer = audio::WavWriter::create_new(file, 16000, 1);
    if (!converter || !writer) return nullptr;
    return std::make_unique<RecorderPipeline>(std::move(converter).value(), std::move(ring),
                                              std::move(writer).value());
}

CommandBody find(std::string_view name) { return test_support::find_command(native_audio_commands(), name); }

}  // namespace

TEST(RecorderCallback, MixesToMonoAndMeasuresTheLevel) {
    struct Case {
        const char* what;
        uint16_t channels;
        std::vector<float> in;
        std::vector<float> pushed;
        float level;  // NAN: unchanged
    };
    const std::vector<Case> cases = {
        {"mono level", 1, {0.5f, -0.5f, 0.5f, -0.5f}, {0.5f, -0.5f, 0.5f, -0.5f}, 0.5f},
        {"empty mono buffer", 1, {}, {}, 0.0f},
        {"five stereo samples give two", 2, {0.5f, -0.5f, 1.0f, 0.0f, 0.9f}, {0.0f, 0.5f}, std::sqrt(0.125f)},
        {"one stereo sample pushes nothing", 2, {0.7f}, {}, NAN},
        {"empty stereo buffer", 2, {}, {}, NAN},
    };
    for (const auto& c : cases) {
        audio::SampleRing ring(64);
        Guarded<float> level;
        level.value = 0.25f;
        recorder_input_callback(c.in, c.channels, ring, level);
        std::vector<float> got(ring.read_available());
        ring.pop(got.data(), got.size());
        EXPECT_EQ(got, c.pushed) << c.what;
        if (std::isnan(c.level)) EXPECT_EQ(level.value, 0.25f) << c.what;
        else EXPECT_FLOAT_EQ(level.value, c.level) << c.what;
    }
}

TEST(RecorderPipeline, TheLastPartialChunkAndTheConverterDelayAreWritten) {
    // 2047 samples at 48 kHz: one whole chunk and 1023 more; all of it reaches the file.
    fs::path dir = fresh_dir("rec-partial");
    auto ring = std::make_shared<audio::SampleRing>(480000);
    for (int i = 0; i < 2047; ++i) ring->push(0.5f * std::sin(static_cast<float>(i) * 0.05f));
    auto p = pipeline_into(dir / "p.wav", 48000, ring);
    ASSERT_TRUE(p);
    LogCapture logs;
    // The stop is raised before the run, so the samples are handled by the final drain, as the log
    // line with all 2047 of them confirms.
    std::atomic<bool> stop{true};
    ASSERT_TRUE(p->run(stop));
    EXPECT_TRUE(logs.contains("[ProcessThread] Draining remaining 2047 samples from ring buffer"));
    EXPECT_TRUE(logs.contains("[ProcessThread] Audio processing thread finished"));
    p.reset();
    auto bytes = read_file_bytes(dir / "p.wav");
    // In the 44-byte WAV header the data size sits at offset 40 and the RIFF size, which is the
    // file size less 8, at offset 4. Both must match the real length, which shows the header was
    // completed after the last sample.
    uint32_t data = u32_at(bytes, 40);
    EXPECT_EQ(bytes.size(), 44u + data);
    EXPECT_EQ(u32_at(bytes, 4), 36u + data);
    // Two bytes per sample and a 3:1 rate ratio: 2047 / 3 is about 682 samples, with two samples
    // of leeway for the converter's rounding.
    EXPECT_NEAR(data / 2.0, 2047.0 / 3.0, 2.0);
    fs::remove_all(dir);
}

TEST(RecorderPipeline, FewerThanAChunkStillGivesTheirSamples) {
    fs::path dir = fresh_dir("rec-short");
    auto ring = std::make_shared<audio::SampleRing>(480000);
    for (int i = 0; i < 500; ++i) ring->push(0.25f);
    auto p = pipeline_into(dir / "s.wav", 16000, ring);
    ASSERT_TRUE(p);
    std::atomic<bool> stop{true};
    ASSERT_TRUE(p->run(stop));
    p.reset();
    auto bytes = read_file_bytes(dir / "s.wav");
    // The rates are equal, so 500 samples in should give about 500 out, or 1000 data bytes;
    // dropping the short chunk would give none.
    EXPECT_NEAR(u32_at(bytes, 40) / 2.0, 500.0, 1.0);
    fs::remove_all(dir);
}

TEST(RecorderPipeline, OneSecondAt44100GivesOneSecondAt16000WhileRunning) {
    fs::path dir = fresh_dir("rec-second");
    auto ring = std::make_shared<audio::SampleRing>(480000);
    auto p = pipeline_into(dir / "o.wav", 44100, ring);
    ASSERT_TRUE(p);
    std::atomic<bool> stop{false};
    // The pipeline runs on its own thread while this one fills the ring, so here the producer and
    // the consumer are active at the same time.
    std::thread thread([&] { EXPECT_TRUE(p->run(stop)); });
    for (int i = 0; i < 44100; ++i) {
        // push returns false on a full ring, and the loop retries so that no sample is lost. With
        // 480000 slots for 44100 samples the first try succeeds.
        while (!ring->push(0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 44100.0f))) {
        }
    }
    // Gives the thread time to process samples in its normal loop; an immediate stop could leave
    // nearly all of them to the drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true);
    thread.join();
    p.reset();
    auto bytes = read_file_bytes(dir / "o.wav");
    uint32_t data = u32_at(bytes, 40);
    EXPECT_NEAR(data / 2.0, 16000.0, 2.0);
    // Samples are 16-bit with the recorder's scale: a 0.5 sine peaks near 16383.
    int peak = 0;
    // Starts after the 44-byte header and steps one 16-bit sample at a time; the bound keeps the
    // second byte inside the buffer.
    for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
        // Joins the little-endian bytes, and the cast restores the sign: 0x01 and 0xC0 give 0xC001
        // = 49153, which becomes -16383.
        int16_t v = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    EXPECT_NEAR(peak, 16383, 400);
    fs::remove_all(dir);
}

TEST(RecorderPipeline, AWriteFailureIsTheResult) {
    fs::path dir = fresh_dir("rec-full");
    auto ring = std::make_shared<audio::SampleRing>(480000);
    // At equal rates 200000 samples need about 400000 bytes, well over the 100000-byte limit set
    // below, so the failure comes in the middle of the data.
    for (int i = 0; i < 200000; ++i) ring->push(0.1f);
    auto p = pipeline_into(dir / "f.wav", 16000, ring);
    ASSERT_TRUE(p);
    // A file size limit makes the writes fail, as a full disk would (root ignores permissions).
    struct sigaction ignore {}, previous {};
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // EFBIG instead, which is the os error 27 expected below.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
    // back without privileges.
    small.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &small);
    LogCapture logs;
    std::atomic<bool> stop{true};
    auto result = p->run(stop);
    // The limit and the signal action are restored before the assertions, because a failed ASSERT
    // leaves the test at once and later tests would inherit both.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File too large (os error 27)");
    // One log line although many chunks were still waiting: the first write error ends the run.
    EXPECT_EQ(logs.count("[ProcessThread] WAV write error: File too large (os error 27)"), 1u);
    fs::remove_all(dir);
}

TEST(RecordingPath, TemporaryDirectoryRules) {
    struct Case {
        std::optional<std::string> tmpdir;
        unsigned attempt;
        std::string path;
    };
    // An unset TMPDIR falls back to /tmp, but an empty one gives a bare relative name. A trailing
    // slash is not doubled, and attempt 0 adds no suffix while later attempts append "_" and their
    // number.
    const Case cases[] = {
        {std::nullopt, 0, "/tmp/corvanta_recording_1700000000.wav"},
        {std::string("/x/"), 0, "/x/corvanta_recording_1700000000.wav"},
        {std::string("/x"), 0, "/x/corvanta_recording_1700000000.wav"},
        {std::string(""), 0, "corvanta_recording_1700000000.wav"},
        {std::string("/x"), 1, "/x/corvanta_recording_1700000000_1.wav"},
        {std::string("/x/"), 12, "/x/corvanta_recording_1700000000_12.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(recording_file_path(c.tmpdir, 1700000000, c.attempt).string(), c.path);
}

TEST(RecorderCommands, StatusWhileIdleAndStopWithoutRecording) {
    TestApp t;
    auto recorder = std::make_shared<NativeAudioRecorder>();
    t.app.manage(recorder);
    auto inv = make_invocation(t.app, "native_audio_status");
    auto status = find("native_audio_status")(inv);
    ASSERT_TRUE(status);
    // Comparing the dumped text fixes the key order and the "0.0" form of the level, which a
    // comparison of parsed values would let slip.
    EXPECT_EQ(dump_json(*status), R"({"recording":false,"duration_ms":0,"rms":0.0})");
    auto stop = make_invocation(t.app, "native_audio_stop");
    auto stopped = find("native_audio_stop")(stop);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, Json(""));
    EXPECT_TRUE(t.sink->events().empty());
}

TEST(RecorderCommands, ReadFileGivesPaddedBase64OfRegularFilesOnly) {
    fs::path dir = fresh_dir("rec-read");
    TestApp t;
    LogCapture logs;
    auto read = [&](const std::string& path) {
        auto inv = make_invocation(t.app, "native_audio_read_file", Json{{"filePath", path}});
        return find("native_audio_read_file")(inv);
    };
    { std::ofstream(dir / "empty.bin"); }
    { std::ofstream(dir / "one.bin") << 'M'; }
    { std::ofstream(dir / "wav.bin", std::ios::binary) << std::string("RIFF\0\x01", 6); }
    auto empty = read((dir / "empty.bin").string());
    ASSERT_TRUE(empty) << empty.error();
    // An empty file is a successful read that yields an empty string.
    EXPECT_EQ(*empty, Json(""));
    auto one = read((dir / "one.bin").string());
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, Json("TQ=="));
    auto six = read((dir / "wav.bin").string());
    ASSERT_TRUE(six);
    // Six bytes fill two base64 groups exactly, so there is no padding, and the zero byte in the
    // middle must not end the data early.
    EXPECT_EQ(*six, Json("UklGRgAB"));
    EXPECT_TRUE(logs.contains("[native_audio_read_file] Read 1 bytes from " + (dir / "one.bin").string() +
                              ", base64 length: 4"));
    EXPECT_TRUE(logs.contains(", base64 length: 8"));

    auto missing = read((dir / "missing.wav").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read recording file: No such file or directory (os error 2)");
    auto directory = read(dir.string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "Failed to read recording file: not a regular file");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = read((dir / "fifo").string());  // must not hang waiting for a writer
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "Failed to read recording file: not a regular file");
    // The link is followed and the type of its target decides: /dev/zero is a character device, so
    // it is refused like the fifo.
    fs::create_symlink("/dev/zero", dir / "zero");
    auto zero = read((dir / "zero").string());  // must not read without end
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "Failed to read recording file: not a regular file");
    // A NUL cuts nothing: "one.bin\0.bak" is not "one.bin".
    auto nul = read((dir / "one.bin").string() + std::string("\0.bak", 5));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "Failed to read recording file: file name contained an unexpected NUL byte");
    // A sparse file past the size limit is refused before it is read.
    {
        std::ofstream big(dir / "big.bin");
    }
    // One byte past the limit of 100 * 1024 * 1024 = 104857600, the smallest size that must be
    // refused.
    fs::resize_file(dir / "big.bin", 100ull * 1024 * 1024 + 1);
    auto big = read((dir / "big.bin").string());
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "Failed to read recording file: file is larger than 104857600 bytes");

    auto no_arg = make_invocation(t.app, "native_audio_read_file");
    EXPECT_FALSE(find("native_audio_read_file")(no_arg));
    fs::remove_all(dir);
}
