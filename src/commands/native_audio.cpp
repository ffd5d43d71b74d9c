#include "commands/native_audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "audio/sample_math.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "util/encoding.hpp"
#include "util/env.hpp"
#include "util/file_io.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kTarget = "corvanta::commands::native_audio";
constexpr uint32_t kTargetRate = 16000;
// The ring holds mono samples at the device's rate, so at 44.1 kHz the same capacity lasts about
// 10.9 seconds. Samples are dropped only once the processing thread has fallen that far behind.
constexpr size_t kRingCapacity = 480000;  // ten seconds at 48 kHz
// Attempts run from 0 to 999, so the last name tried ends in "_999"; if that is taken too, the
// start fails with the error of that last attempt.
constexpr unsigned kMaxNameAttempts = 1000;
// `native_audio_read_file` refuses larger files: the Base64 text is a third larger again and
// travels whole over the IPC channel. 100 MiB is about 54 minutes of a 16 kHz recording.
constexpr uint64_t kMaxReadFileBytes = 100ull * 1024 * 1024;

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// A system clock set before 1970 gives 0 here; without the check the cast would turn the negative
// count into a huge number.
uint64_t unix_seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

Expected<std::string> read_file_base64(const std::string& path) {
    auto read = file_io::read_file_capped(path, kMaxReadFileBytes);
    // A folder is "not a regular file" here, like a device or a pipe.
    if (!read && read.failure().os_errno == EISDIR) return err(std::string(file_io::kNotRegularFile));
    if (!read) return std::move(read).take_error();
    std::string bytes = std::move(read).value();
    return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// ---- commands ------------------------------------------------------------------------------

Expected<Json> native_audio_start(Invocation& inv) {
    CV_TRY(recorder, state_arg<NativeAudioRecorder>(inv, "state"));
    std::lock_guard lock(recorder->lock());
    CV_TRY_VOID(recorder->start(*inv.app));
    return Json(true);
}

Expected<Json> native_audio_stop(Invocation& inv) {
    CV_TRY(recorder, state_arg<NativeAudioRecorder>(inv, "state"));
    std::lock_guard lock(recorder->lock());
    CV_TRY(path, recorder->stop(*inv.app));
    return Json(path);
}

Expected<Json> native_audio_status(Invocation& inv) {
    CV_TRY(recorder, state_arg<NativeAudioRecorder>(inv, "state"));
    NativeAudioStatus s;
    {
        // The lock covers only the snapshot, and the JSON is built after its release. A call made
        // while a stop is joining the processing thread waits here until that stop is done.
        std::lock_guard lock(recorder->lock());
        s = recorder->status();
    }
    Json out = Json::object();
    out["recording"] = s.recording;
    out["duration_ms"] = s.duration_ms;
    out["rms"] = audio::f32_json(s.rms);
    return out;
}

Expected<Json> native_audio_read_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    auto encoded = read_file_base64(file_path);
    if (!encoded) return err("Failed to read recording file: " + encoded.error());
    // The byte count follows from the Base64 length and its padding.
    size_t m = encoded->size();
    // Four bytes encode to eight characters ending in "==", so the padding is 2 and the count is 8
    // / 4 * 3 - 2 = 4. The size checks keep the index in range for an empty file, which gives 0.
    size_t padding = (m >= 1 && (*encoded)[m - 1] == '=') + (m >= 2 && (*encoded)[m - 2] == '=');
    size_t n = m / 4 * 3 - padding;
    log::info(kTarget, "[native_audio_read_file] Read {} bytes from {}, base64 length: {}", n, file_path, m);
    return Json(std::move(encoded).value());
}

// Start opens a device, stop waits for the processing thread to drain, and reading loads a whole
// file, so these three use the blocking pool. Status only copies a few values under the locks.
const CommandEntry kCommands[] = {
    {"native_audio_start", &native_audio_start, Pool::Blocking},
    {"native_audio_stop", &native_audio_stop, Pool::Blocking},
    {"native_audio_status", &native_audio_status, Pool::Worker},
    {"native_audio_read_file", &native_audio_read_file, Pool::Blocking},
};

}  // namespace

// ---- capture callback ----------------------------------------------------------------------

void recorder_input_callback(std::span<const float> interleaved, uint16_t channels, audio::SampleRing& ring,
                             Guarded<float>& level) {
    if (channels < 2) {
        float value = audio::rms(interleaved);
        {
            std::lock_guard lock(level.mutex);
            level.value = value;
        }
        for (float s : interleaved) ring.push(s);
        return;
    }
    if (channels > interleaved.size()) return;
    float sum_squares = 0.0f;
    size_t frames = 0;
    audio::for_each_frame_mean(interleaved, channels, [&](float mono) {
        ring.push(mono);
        sum_squares += mono * mono;
        ++frames;
    });
    float value = std::sqrt(sum_squares / static_cast<float>(frames));
    std::lock_guard lock(level.mutex);
    level.value = value;
}

// ---- processing ----------------------------------------------------------------------------

RecorderPipeline::RecorderPipeline(std::unique_ptr<audio::Resampler> converter,
                                   std::shared_ptr<audio::SampleRing> ring, std::unique_ptr<audio::WavWriter> writer)
    : converter_(std::move(converter)), ring_(std::move(ring)), writer_(std::move(writer)) {
    input_.assign(kChunk, 0.0f);
    // The member is used because the constructor's parameter has already been moved from and is
    // null. Sizing the output for a full chunk here lets the same buffer serve every later call.
    output_.assign(converter_->output_max(kChunk), 0.0f);
}

void RecorderPipeline::write_output(size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
        // A failed write does not end the loop, so the ring goes on being emptied. The flag limits
        // the log to one line per recording, where a full disk could otherwise cause one for each
        // sample.
        if (!writer_->write_sample(audio::recorder_pcm16(output_[i])) && !write_error_logged_) {
            write_error_logged_ = true;
            log::error(kTarget, "[ProcessThread] WAV write error: {}", writer_->first_error());
        }
    }
}

bool RecorderPipeline::process_chunk() {
    // The count is checked before anything is taken. This thread is the ring's only consumer, so
    // the number waiting can only grow before the pop.
    if (ring_->read_available() < kChunk) return false;
    ring_->pop(input_.data(), kChunk);
    auto produced = converter_->process(input_, output_);
    if (!produced) {
        log::error(kTarget, "[ProcessThread] Resampling error: {}", produced.error());
        // The chunk has already left the ring, so this counts as progress. Returning false would
        // end the drain loop early and leave later whole chunks behind.
        return true;
    }
    write_output(*produced);
    return true;
}

Expected<void> RecorderPipeline::drain_and_finalize() {
    log::info(kTarget, "[ProcessThread] Draining remaining {} samples from ring buffer", ring_->read_available());
    while (process_chunk()) {
    }
    // The last partial chunk and what the converter still holds back: the end of the recording.
    size_t rest = ring_->pop(input_.data(), kChunk);
    // With 2500 samples waiting, the loop above takes two chunks, 2048 samples, and 452 are left
    // for this step. A multiple of 1024 leaves nothing and skips it.
    if (rest > 0) {
        auto produced = converter_->process(std::span<const float>(input_.data(), rest), output_);
        if (produced) write_output(*produced);
        else log::error(kTarget, "[ProcessThread] Resampling error: {}", produced.error());
    }
    // Each flush can give no more than the output buffer holds, so it is repeated until it returns
    // 0. An error ends only this loop: the file is still finalised, and resampling errors are
    // logged but are not part of the returned result.
    for (;;) {
        auto produced = converter_->flush(output_);
        if (!produced) {
            log::error(kTarget, "[ProcessThread] Resampling error: {}", produced.error());
            break;
        }
        if (*produced == 0) break;
        write_output(*produced);
    }
    return writer_->finalize();
}

Expected<void> RecorderPipeline::run(const std::atomic<bool>& stop) {
    log::info(kTarget, "[ProcessThread] Audio processing thread started");
    while (!stop.load()) {
        // The thread sleeps only when less than a chunk waits. At 48 kHz a chunk takes about 21 ms
        // to arrive, so 5 ms pauses keep up with the input.
        if (!process_chunk()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto result = drain_and_finalize();
    log::info(kTarget, "[ProcessThread] Audio processing thread finished");
    return result;
}

// For "/var/tmp", 1700000000 and attempt 2 this gives
// "/var/tmp/corvanta_recording_1700000000_2.wav". A TMPDIR that is set but empty is not replaced
// by "/tmp": the result is then a bare file name, relative to the working directory.
std::filesystem::path recording_file_path(const std::optional<std::string>& tmpdir, uint64_t unix_seconds,
                                          unsigned attempt) {
    std::string dir = tmpdir ? *tmpdir : std::string("/tmp");
    std::string name = attempt > 0 ? fmt::format("corvanta_recording_{}_{}.wav", unix_seconds, attempt)
                                   : fmt::format("corvanta_recording_{}.wav", unix_seconds);
    if (dir.empty() || dir.back() == '/') return std::filesystem::path(dir + name);
    return std::filesystem::path(fmt::format("{}/{}", dir, name));
}

// ---- recorder ------------------------------------------------------------------------------

NativeAudioRecorder::~NativeAudioRecorder() {
    std::lock_guard lock(mutex_);
    // Destroying a thread object that is still joinable would terminate the program, so a running
    // capture is ended and joined first. Its result is dropped because nobody is left to receive
    // it.
    if (recording_) (void)end_capture();
}

// The steady clock keeps the duration independent of changes to the system time. Ending a capture
// clears the start time, so an idle recorder reports 0.
uint64_t NativeAudioRecorder::elapsed_ms() const {
    if (!start_time_) return 0;
    auto elapsed = std::chrono::steady_clock::now() - *start_time_;
    if (elapsed.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

NativeAudioStatus NativeAudioRecorder::status() {
    NativeAudioStatus s;
    s.duration_ms = elapsed_ms();
    {
        std::lock_guard level_lock(level_->mutex);
        s.rms = level_->value;
    }
    s.recording = recording_;
    return s;
}

// Until the processing thread has started, a failure returns with recording_ still false, and the
// local objects release the stream, the ring and the writer.
Expected<void> NativeAudioRecorder::start(App& app) {
    if (recording_) {
        log::warn(kTarget, "[NativeAudioRecorder] Already recording, ignoring start request");
        return {};
    }
    log::info(kTarget, "[NativeAudioRecorder] Starting recording...");
    audio::Device device = audio::default_device();
    log::info(kTarget, "[NativeAudioRecorder] Using input device: {}", device.name());
    auto config = device.default_config(audio::Direction::Input);
    if (!config) return err("Failed to get default input config: " + config.error());
    sample_rate_ = config->sample_rate;
    channels_ = config->channels;
    log::info(kTarget, "[NativeAudioRecorder] Sample rate: {} Hz, Channels: {}", sample_rate_, channels_);

    // One clock reading names the file and stamps "recording-started". A name already taken
    // (two recordings in one second, or anything planted there) moves on to "_1", "_2", ...
    const uint64_t seconds = unix_seconds_now();
    const auto tmpdir = env_value("TMPDIR");
    std::unique_ptr<audio::WavWriter> writer;
    std::filesystem::path path;
    std::string create_error;
    for (unsigned attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        path = recording_file_path(tmpdir, seconds, attempt);
        int error_number = 0;
        auto created = audio::WavWriter::create_new(path, kTargetRate, 1, &error_number);
        if (created) {
            writer = std::move(created).value();
            break;
        }
        create_error = created.error();
        // Only a taken name is worth another attempt; an error such as a missing folder would come
        // back for each further name.
        if (error_number != EEXIST) break;
    }
    log::info(kTarget, "[NativeAudioRecorder] Output path: {}", path_text(path));
    if (!writer) return err("Failed to create WAV writer: " + create_error);

    auto ring = std::make_shared<audio::SampleRing>(kRingCapacity);
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    // The callback gets its own copies and shared pointers instead of `this`, because it runs on
    // the device thread without the recorder lock that guards the members.
    const uint16_t channels = channels_;
    auto level = level_;
    auto stream = audio::Stream::open_input(
        device, *config,
        [ring, level, channels](std::span<const float> data) { recorder_input_callback(data, channels, *ring, *level); },
        [](const std::string& e) { log::error(kTarget, "[NativeAudioRecorder] Stream error: {}", e); });
    if (!stream) return err("Failed to build input stream: " + stream.error());  // the writer finalises
    (*stream)->play();

    // The stream is already playing, so samples captured while the converter and the thread are
    // being set up wait in the ring.
    log::info(kTarget, "[NativeAudioRecorder] Creating Fft resampler: {} Hz -> {} Hz", sample_rate_, kTargetRate);
    auto converter = audio::Resampler::create(sample_rate_, kTargetRate);
    if (!converter) return err("Failed to create resampler: " + converter.error());  // stream dropped
    auto pipeline = std::make_shared<RecorderPipeline>(std::move(converter).value(), ring, std::move(writer));
    log::info(kTarget, "[NativeAudioRecorder] Pre-allocating buffers: input={}, output_max={}",
              RecorderPipeline::kChunk, pipeline->output_max());

    // The thread shares ownership of the pipeline, the flag and this result cell, so they stay
    // alive for as long as it runs, whatever happens to the recorder's members.
    auto outcome = std::make_shared<Outcome>();
    std::thread thread;
    try {
        thread = std::thread([pipeline, stop_flag, outcome] { outcome->result = pipeline->run(*stop_flag); });
    } catch (const std::system_error& e) {
        return err(std::string("Failed to start processing thread: ") + e.what());
    }

    stream_.reset();
    stream_ = std::move(stream).value();
    recording_ = true;
    start_time_ = std::chrono::steady_clock::now();
    output_path_ = path;
    stop_flag_ = stop_flag;
    // Assigning over a joinable thread would terminate the program, so a leftover one is detached
    // first. After a normal stop the member is empty and this does nothing.
    if (process_thread_ && process_thread_->joinable()) process_thread_->detach();
    process_thread_ = std::move(thread);
    outcome_ = outcome;
    ring_ = ring;

    Json payload = Json::object();
    payload["timestamp"] = seconds;
    payload["sampleRate"] = sample_rate_;
    payload["outputPath"] = path_text(path);
    if (auto emitted = app.emit("recording-started", payload); !emitted) {
        return err("Failed to emit recording-started event: " + emitted.error());
    }
    log::info(kTarget, "[NativeAudioRecorder] Recording started successfully");
    return {};
}

Expected<void> NativeAudioRecorder::end_capture() {
    // The stream goes first, so the thread's drain sees every sample captured.
    stream_.reset();
    // The flag must be raised before the join, because the thread's loop ends only when it sees
    // it. The join then lasts for the rest of a sleep or chunk plus the whole drain.
    if (stop_flag_) stop_flag_->store(true);
    if (process_thread_) {
        if (process_thread_->joinable()) process_thread_->join();
        process_thread_.reset();
    }
    recording_ = false;
    start_time_.reset();
    stop_flag_.reset();
    // The join has made the thread's write visible, so the result is read without a lock. Moving
    // it out leaves nothing of this recording for the next one.
    auto outcome = std::move(outcome_);
    if (outcome && outcome->result && !*outcome->result) return err(outcome->result->error());
    return {};
}

Expected<std::string> NativeAudioRecorder::stop(App& app) {
    if (!recording_) {
        log::warn(kTarget, "[NativeAudioRecorder] Not recording, ignoring stop request");
        return last_file_path_ ? path_text(*last_file_path_) : std::string();
    }
    log::info(kTarget, "[NativeAudioRecorder] Stopping recording...");
    // Read before the capture ends, because that clears the start time and the duration would then
    // be 0.
    const uint64_t duration_ms = elapsed_ms();
    auto file = end_capture();
    if (!output_path_) return err("No output path set");
    std::filesystem::path path = std::move(*output_path_);
    output_path_.reset();
    if (!file) {
        log::error(kTarget, "[NativeAudioRecorder] Failed to finalize WAV file {}: {}", path_text(path), file.error());
        return err("Failed to finalize WAV file: " + file.error());
    }
    // Set only after the file was finalised, so a later stop while idle returns the last good
    // recording and not a failed one.
    last_file_path_ = path;

    Json payload = Json::object();
    payload["filePath"] = path_text(path);
    payload["durationMs"] = duration_ms;
    if (auto emitted = app.emit("recording-stopped", payload); !emitted) {
        return err("Failed to emit recording-stopped event: " + emitted.error());
    }
    log::info(kTarget, "[NativeAudioRecorder] Recording stopped, duration={}ms, saved to: {}", duration_ms,
              path_text(path));
    return path_text(path);
}

// Sends no event, unlike a normal stop, and only logs the outcome. Ending the capture clears
// recording_, so the destructor finds nothing left to do.
void NativeAudioRecorder::finalize_at_exit() {
    std::lock_guard lock(mutex_);
    if (!recording_) return;
    auto file = end_capture();
    if (output_path_) {
        if (file) log::info(kTarget, "[NativeAudioRecorder] Recording finalized at exit: {}", path_text(*output_path_));
        else log::error(kTarget, "[NativeAudioRecorder] Failed to finalize WAV file at exit: {}", file.error());
    }
}

std::span<const CommandEntry> native_audio_commands() { return kCommands; }

}  // namespace corvanta
