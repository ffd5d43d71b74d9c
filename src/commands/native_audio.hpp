// The microphone recorder: default input -> mono mix and level -> sample ring -> processing
// thread (chunks of 1024 through the converter to 16 kHz, 16-bit) -> WAV file in the temporary
// directory.
//
// Threads and locks: `native_audio_*` commands run on the runtime's threads, the shortcut press
// handler on the global-shortcut thread; both take `lock()` for the whole of their work on the
// recorder (the press handler after the ShortcutState lock) and call `start` / `stop` with it held.
// The input callback runs on the stream's device thread and takes only the level lock; the
// processing thread takes no shared lock. Lock order: recorder lock, then the level lock.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/resampler.hpp"
#include "audio/sample_ring.hpp"
#include "audio/stream.hpp"
#include "audio/wav_writer.hpp"
#include "shell/core/invocation.hpp"
#include "util/guarded.hpp"

namespace corvanta {

// Mixes one interleaved buffer to mono, stores its level in `level` (which `native_audio_status`
// reads) and pushes the mono samples (a full ring drops them). With two or more channels a buffer
// shorter than one frame does nothing.
void recorder_input_callback(std::span<const float> interleaved, uint16_t channels, audio::SampleRing& ring,
                             Guarded<float>& level);

// What the processing thread owns: converter, ring consumer end, WAV writer, work buffers.
class RecorderPipeline {
public:
    static constexpr size_t kChunk = 1024;

    RecorderPipeline(std::unique_ptr<audio::Resampler> converter, std::shared_ptr<audio::SampleRing> ring,
                     std::unique_ptr<audio::WavWriter> writer);

    size_t output_max() const { return output_.size(); }

    // Converts one chunk of 1024 samples when that many wait; false (taking nothing) otherwise.
    bool process_chunk();

    // After the stop: whole chunks, then the last partial chunk, then what the converter still
    // holds; then finalises the file. Fails with the file's write or finalise error.
    Expected<void> drain_and_finalize();

    // The body of the processing thread: chunks with 5 ms sleeps until `stop`, then the drain.
    Expected<void> run(const std::atomic<bool>& stop);

private:
    void write_output(size_t frames);

    std::unique_ptr<audio::Resampler> converter_;
    std::shared_ptr<audio::SampleRing> ring_;
    std::unique_ptr<audio::WavWriter> writer_;
    std::vector<float> input_;
    std::vector<float> output_;
    bool write_error_logged_ = false;
};

// The recording's path: `tmpdir` (nullopt when TMPDIR is unset, which means "/tmp") joined with
// "corvanta_recording_<seconds>.wav", one "/" between unless the dir is empty or ends in "/";
// attempt n > 0 adds "_n" before ".wav".
std::filesystem::path recording_file_path(const std::optional<std::string>& tmpdir, uint64_t unix_seconds,
                                          unsigned attempt);

struct NativeAudioStatus {
    bool recording = false;
    uint64_t duration_ms = 0;
    float rms = 0.0f;
};

class NativeAudioRecorder {
public:
    NativeAudioRecorder() = default;
    ~NativeAudioRecorder();
    NativeAudioRecorder(const NativeAudioRecorder&) = delete;
    NativeAudioRecorder& operator=(const NativeAudioRecorder&) = delete;

    // The recorder lock; `start`, `stop` and `status` require the caller to hold it.
    std::mutex& lock() { return mutex_; }

    // Starts a recording and emits "recording-started"; success while already recording.
    Expected<void> start(App& app);
    // Stops the recording, emits "recording-stopped" and returns the saved file's path; while
    // idle returns the last path or "" and emits nothing.
    Expected<std::string> stop(App& app);
    NativeAudioStatus status();

    // Called once after the event loop ends: a running recording finalises its WAV file.
    void finalize_at_exit();

private:
    // The processing thread's result, read after the join.
    struct Outcome {
        std::optional<Expected<void>> result;
    };

    uint64_t elapsed_ms() const;
    // Takes the stream out and drops it, raises the flag, joins the thread; the file's result.
    Expected<void> end_capture();

    std::mutex mutex_;
    std::unique_ptr<audio::Stream> stream_;
    // The level of the last input buffer, shared with the input callback.
    std::shared_ptr<Guarded<float>> level_ = std::make_shared<Guarded<float>>();
    std::optional<std::filesystem::path> output_path_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::optional<std::thread> process_thread_;
    std::optional<std::filesystem::path> last_file_path_;
    std::optional<std::chrono::steady_clock::time_point> start_time_;
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 1;
    bool recording_ = false;
    std::shared_ptr<Outcome> outcome_;
    std::shared_ptr<audio::SampleRing> ring_;
};

std::span<const CommandEntry> native_audio_commands();

}  // namespace corvanta
