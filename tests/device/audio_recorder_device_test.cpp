// The microphone recorder on the test PulseAudio: speech played into the microphone sink ends
// up in a 16 kHz mono 16-bit WAV file in TMPDIR.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../unit/audio_support.hpp"
#include "commands/native_audio.hpp"
#include "device_support.hpp"

using namespace corvanta;
using namespace corvanta::testing;
using namespace std::chrono_literals;

namespace {

// Points TMPDIR at a fresh folder for the test's lifetime.
class TmpDir {
public:
    // The folder is made in the initialiser list, while TMPDIR still has its old value, because
    // scratch_dir takes its base from the system's temporary directory. Anything that asks for
    // that directory afterwards lands inside dir_, so create this object before the recorder
    // starts.
    explicit TmpDir(const std::string& name) : dir_(scratch_dir(name)) {
        // Copied into a string because the pointer from getenv may no longer hold once setenv
        // changes the same variable.
        if (const char* t = std::getenv("TMPDIR")) old_ = t;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    ~TmpDir() {
        // An empty old_ means TMPDIR was not set at all, which is different from set to an empty
        // string, so it is removed again instead of being set to "".
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
    std::optional<std::string> old_;
};

}  // namespace

// Speech is played into the microphone sink while the level is polled, then the events, the file's
// mode, its header and its samples are compared with the times measured around start and stop.
TEST(RecorderDevice, RecordsSpeechIntoASixteenKilohertzWav) {
    REQUIRE_TEST_PULSE();
    TmpDir tmp("rec");
    fs::path speech = speech_wav(tmp.path(), "The quick brown fox records a sentence for the test.");
    TestApp t;
    NativeAudioRecorder recorder;
    // t0 is read before start and started_at after it, so the true beginning of the recording lies
    // between the two.
    auto t0 = std::chrono::steady_clock::now();
    {
        // The caller holds recorder.lock() around start, status and stop. It is let go between the
        // calls here, so the lock is free while the test sleeps or waits for the player.
        std::lock_guard lock(recorder.lock());
        auto started = recorder.start(t.app);
        ASSERT_TRUE(started) << started.error();
        EXPECT_TRUE(recorder.start(t.app)) << "a second start is a success that changes nothing";
    }
    auto started_at = std::chrono::steady_clock::now();
    // play_into blocks until the file has been played, so it gets its own thread and the level can
    // be read meanwhile.
    std::thread player([&] { play_into(mic_sink(), speech); });
    float loudest = 0.0f;
    for (int i = 0; i < 20; ++i) {  // the level while the speech plays
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(recorder.lock());
        auto s = recorder.status();
        EXPECT_TRUE(s.recording);
        loudest = std::max(loudest, s.rms);
    }
    player.join();
    EXPECT_GT(loudest, 0.01f);
    {
        // The loop above slept 20 times 50 ms, at least 1000 ms in all, and the recording was
        // already running before it.
        std::lock_guard lock(recorder.lock());
        EXPECT_GT(recorder.status().duration_ms, 1000u);
    }
    while (std::chrono::steady_clock::now() - t0 < 3s) std::this_thread::sleep_for(10ms);
    // Starts as an error so that the variable can live outside the locked block; stop replaces it.
    Expected<std::string> path = err("not stopped");
    auto stopping_at = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(recorder.lock());
        path = recorder.stop(t.app);
    }
    // The recording lasts at least from the end of start to the call of stop, and at most from
    // the call of start to the end of stop, however long each call took on a busy machine.
    auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    double shortest = seconds(started_at, stopping_at);
    double longest = seconds(t0, std::chrono::steady_clock::now());
    ASSERT_TRUE(path) << path.error();

    auto started = t.sink->named("recording-started");
    ASSERT_EQ(started.size(), 1u);
    Json s = started[0].payload();
    // The event carries 44100 although the file checked below is at 16000 Hz, so this number must
    // not be used to read the file.
    EXPECT_EQ(s["sampleRate"], 44100);
    EXPECT_EQ(s["outputPath"], *path);
    // The name is built from the timestamp of the same event. It has no suffix because the folder
    // was empty at the start.
    EXPECT_EQ(*path, (tmp.path() / ("corvanta_recording_" + std::to_string(s["timestamp"].get<uint64_t>()) + ".wav"))
                         .string());
    auto stopped = t.sink->named("recording-stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].payload()["filePath"], *path);
    double duration = stopped[0].payload()["durationMs"].get<double>() / 1000.0;
    // With start running from 0.0 to 0.2 s and stop from 3.0 to 3.1 s, shortest is 2.8 and longest
    // 3.1, so 2.7 to 3.2 s is accepted.
    EXPECT_GE(duration, shortest - 0.1);
    EXPECT_LE(duration, longest + 0.1);

    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Wav wav = parse_wav(read_file_bytes(*path));
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sample_rate, 16000u);
    // 16000 samples a second, one channel, two bytes each.
    EXPECT_EQ(wav.byte_rate, 32000u);
    EXPECT_EQ(wav.bits, 16);
    // The header takes 44 bytes. The RIFF size leaves out its own first 8 bytes, hence 36 below.
    EXPECT_EQ(wav.file_size, 44u + wav.data_size);
    EXPECT_EQ(wav.riff_size, 36u + wav.data_size);
    EXPECT_GE(wav.samples.size() / 16000.0, shortest - 0.2);
    EXPECT_LE(wav.samples.size() / 16000.0, longest + 0.2);
    // Windows of 8000 samples are half a second each, so one loud stretch is enough and pauses in
    // the speech do not lower the result.
    EXPECT_GT(loudest_window_rms(wav.samples, 8000), 0.02) << "speech, not silence";

    // Stopping again gives the same path and emits nothing.
    t.sink->clear();
    // Held to the end of the test; being declared after the recorder, it is released before the
    // recorder is destroyed.
    std::lock_guard lock(recorder.lock());
    auto again = recorder.stop(t.app);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *path);
    EXPECT_TRUE(t.sink->events().empty());
}

// File names are made from a timestamp in seconds, so two starts within one second clash and the
// second file must get a suffix.
TEST(RecorderDevice, TwoRecordingsInOneSecondGetTwoFiles) {
    REQUIRE_TEST_PULSE();
    TmpDir tmp("rec-clash");
    TestApp t;
    NativeAudioRecorder recorder;
    // Start and stop twice within one second (tried a few times in case a second boundary falls
    // between the two).
    for (int attempt = 0; attempt < 5; ++attempt) {
        t.sink->clear();
        // A file left by a failed attempt could share its second with the new pair. The first new
        // recording would then take "_1" itself and the checks on the suffix would fail.
        for (auto& e : fs::directory_iterator(tmp.path())) fs::remove(e.path());
        std::vector<std::string> paths;
        for (int i = 0; i < 2; ++i) {
            std::lock_guard lock(recorder.lock());
            ASSERT_TRUE(recorder.start(t.app));
            std::this_thread::sleep_for(100ms);
            auto p = recorder.stop(t.app);
            ASSERT_TRUE(p) << p.error();
            paths.push_back(*p);
        }
        auto stamps = t.sink->named("recording-started");
        // The two starts fell into different seconds, so there was no clash to look at; try again.
        if (stamps[0].payload()["timestamp"] != stamps[1].payload()["timestamp"]) continue;
        std::string base = (tmp.path() / ("corvanta_recording_" +
                                          std::to_string(stamps[0].payload()["timestamp"].get<uint64_t>())))
                               .string();
        EXPECT_EQ(paths[0].substr(0, base.size()), base);
        EXPECT_NE(paths[0], paths[1]);
        EXPECT_EQ(paths[1].substr(paths[1].size() - 6), "_1.wav");
        for (const auto& p : paths) {
            Wav wav = parse_wav(read_file_bytes(p));
            EXPECT_EQ(wav.sample_rate, 16000u) << p;
            EXPECT_EQ(wav.file_size, 44u + wav.data_size) << p;
            // 1000 bytes are 500 samples, about 31 ms of the 100 ms recorded. The rest is
            // allowance for the device's start.
            EXPECT_GT(wav.data_size, 1000u) << p;
        }
        return;
    }
    FAIL() << "never managed two starts within one second";
}

// Ends a recording without stop and checks that the header sizes still match the file.
TEST(RecorderDevice, ARunningRecordingIsFinalisedAtExit) {
    REQUIRE_TEST_PULSE();
    TmpDir tmp("rec-exit");
    TestApp t;
    NativeAudioRecorder recorder;
    {
        std::lock_guard lock(recorder.lock());
        ASSERT_TRUE(recorder.start(t.app));
    }
    std::this_thread::sleep_for(500ms);
    // Called with the recorder's lock released, unlike start and stop.
    recorder.finalize_at_exit();
    // No stop returns a path here, so it is taken from the start event.
    std::string path = t.sink->named("recording-started")[0].payload()["outputPath"];
    Wav wav = parse_wav(read_file_bytes(path));
    // 5000 bytes are 2500 samples, about 156 ms of the half second.
    EXPECT_GT(wav.data_size, 5000u);
    EXPECT_EQ(wav.file_size, 44u + wav.data_size);
    std::lock_guard lock(recorder.lock());
    EXPECT_FALSE(recorder.status().recording);
}

TEST(RecorderDevice, ACommandStartAndStopThroughTheTable) {
    REQUIRE_TEST_PULSE();
    TmpDir tmp("rec-cmd");
    TestApp t;
    auto recorder = std::make_shared<NativeAudioRecorder>();
    t.app.manage(recorder);
    // Looks the command up by name on each call and turns an unknown name into an error, so the
    // asserts see a failed result.
    auto call = [&](const char* name) {
        auto inv = make_invocation(t.app, name);
        for (const auto& e : native_audio_commands()) {
            if (e.name == name) return e.body(inv);
        }
        return Expected<Json>(err("no such command"));
    };
    ASSERT_EQ(*call("native_audio_start"), Json(true));
    std::this_thread::sleep_for(300ms);
    Json status = *call("native_audio_status");
    EXPECT_EQ(status["recording"], true);
    auto path = call("native_audio_stop");
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_string());
    EXPECT_TRUE(fs::exists(path->get<std::string>()));
    EXPECT_EQ((*call("native_audio_status"))["recording"], false);
}
