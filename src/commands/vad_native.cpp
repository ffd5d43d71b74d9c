/*
 * Captures the default audio input between a start and a stop command and hands the recording on
 * as one utterance. Device callbacks push mono samples into a ring; a worker thread takes frames
 * from it, publishes their levels in the shared status, converts them to 16 kHz and appends them
 * to a buffer. A stop ends the stream first and then the worker, which drains the ring, emits the
 * end event and passes the buffer with a copy of the settings to the handoff. Settings changed
 * during a recording therefore still apply to it.
 */
#include "commands/vad_native.hpp"

#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "audio/sample_math.hpp"
#include "commands/shortcut_state.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kTarget = "corvanta::commands::vad_native";
constexpr uint32_t kTargetRate = 16000;
// 20 ms at 16 kHz: 16000 * 0.020 = 320.
constexpr size_t kFrame16k = 320;
constexpr auto kWait = std::chrono::milliseconds(5);

// Counts the bytes that do not have the form 10xxxxxx, so a two-byte character such as C3 A9
// counts once. The text is not validated.
size_t utf8_chars(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// The upload runs on a thread of its own, so this returns without waiting for the reply. That
// matters because the stop joins the worker while the worker is in this call.
UtteranceHandoff default_handoff() {
    return [](App& app, VadConfig config, std::vector<float> samples, uint64_t timestamp_ms, uint64_t duration_ms) {
        start_utterance_transcription(app, std::move(config), std::move(samples), timestamp_ms, duration_ms);
    };
}

// ---- the worker --------------------------------------------------------------------------------

class VadWorker {
public:
    // n_ reads the rate from ctx_, not from the moved parameter. This is sound because ctx_ is
    // declared before n_ and members are initialised in declaration order.
    explicit VadWorker(VadWorkerContext ctx)
        : ctx_(std::move(ctx)), n_(vad_device_frame_length(ctx_.device_rate)) {
        device_frame_.reserve(std::max<size_t>(ctx_.device_rate, n_));
        frame_16k_.reserve(kTargetRate);
    }

    void run() {
        Json ready = Json::object();
        ready["model"] = "energy_vad";
        (void)ctx_.app->emit("vad:ready", ready);
        while (!ctx_.stop_flag->load()) {
            if (ctx_.ring->read_available() < n_) {
                // Less than one frame is waiting. The sleep is on the stop flag, so a stop cuts it
                // short.
                ctx_.stop_flag->sleep_for(kWait);
                continue;
            }
            process_frame();
        }
        // The stream is gone before the flag is raised, so what waits now is the end of the speech.
        while (ctx_.ring->read_available() >= n_) process_frame();
        // A stop before the first whole frame leaves the utterance empty: no end event is emitted
        // and nothing is handed on. Samples short of a whole frame stay in the ring and are lost.
        if (!utterance_.empty()) flush();
        log::info(kTarget, "[VadNative] Thread stopped");
    }

private:
    void process_frame() {
        device_frame_.resize(n_);
        // Both callers check that n_ samples are available, and this thread is the ring's one
        // reader, so the frame is filled completely.
        ctx_.ring->pop(device_frame_.data(), n_);
        // Measured on the device samples, before the conversion drops or repeats any of them.
        const float level = audio::rms(device_frame_);
        {
            std::lock_guard lock(ctx_.status->mutex);
            ctx_.status->value.audio_level = level;
        }
        frame_16k_.resize(kFrame16k);
        // At 16000 Hz n_ is 320 as well, so the copy takes the whole device frame.
        if (ctx_.device_rate == kTargetRate) {
            std::copy(device_frame_.begin(), device_frame_.begin() + kFrame16k, frame_16k_.begin());
        } else {
            // Picks one device sample for each output sample, with no filtering or interpolation.
            // At 48000 Hz output 0, 1, 2 take device samples 0, 3, 6; at 8000 Hz outputs 0 and 1
            // both take sample 0. An index past the frame would give silence instead of a read
            // outside the buffer.
            for (size_t i = 0; i < kFrame16k; ++i) {
                size_t j = vad_decimation_index(i, ctx_.device_rate);
                frame_16k_[i] = j < n_ ? device_frame_[j] : 0.0f;
            }
        }
        float sum = 0.0f;
        for (float s : frame_16k_) sum += s * s;
        // The value published as a probability is the RMS of the converted frame; the divisor must
        // stay equal to kFrame16k.
        const float probability = std::sqrt(sum / 320.0f);
        {
            std::lock_guard lock(ctx_.status->mutex);
            ctx_.status->value.current_probability = probability;
        }
        // The first frame opens the speech whatever its level. The flag is not cleared again, so
        // one worker handles one utterance.
        if (!speech_started_) {
            speech_start_ms_ = audio::epoch_millis();
            {
                std::lock_guard lock(ctx_.status->mutex);
                ctx_.status->value.is_speech = true;
            }
            Json start = Json::object();
            start["event_type"] = "speech_start";
            start["timestamp"] = speech_start_ms_;
            start["duration_ms"] = nullptr;
            start["audio_level"] = audio::f32_json(level);
            (void)ctx_.app->emit("vad:speech-start", start);
            speech_started_ = true;
        }
        // Grows for as long as the recording runs: 50 frames of 320 floats a second, about 64 kB.
        utterance_.insert(utterance_.end(), frame_16k_.begin(), frame_16k_.end());
    }

    void flush() {
        const uint64_t now = audio::epoch_millis();
        // Wall-clock time since the first frame was processed, not the sample count divided by the
        // rate. If the clock was set back meanwhile, the duration is 0 instead of a huge unsigned
        // number.
        const uint64_t duration_ms = now > speech_start_ms_ ? now - speech_start_ms_ : 0;
        std::vector<float> samples = std::move(utterance_);
        // A moved-from vector has an unspecified content, so it is emptied explicitly.
        utterance_.clear();
        // The end event reports the level of the last 20 ms: with 960 samples, those from 640 on.
        const size_t tail = std::min<size_t>(kFrame16k, samples.size());
        const float level = audio::rms(std::span<const float>(samples.data() + samples.size() - tail, tail));
        {
            std::lock_guard lock(ctx_.status->mutex);
            ctx_.status->value.is_speech = false;
            ctx_.status->value.speech_segments_count += 1;
        }
        Json end = Json::object();
        // JSON has no NaN or infinity, so such a level is sent as null.
        end["audio_level"] = std::isfinite(level) ? Json(static_cast<double>(level)) : Json();
        end["audio_samples"] = static_cast<uint64_t>(samples.size());
        end["duration_ms"] = duration_ms;
        end["event_type"] = "speech_end_manual_stop";
        end["timestamp"] = audio::epoch_millis();
        (void)ctx_.app->emit("vad:speech-end", end);

        VadConfig copy;
        {
            std::lock_guard lock(ctx_.config->mutex);
            // Copied at the end of the speech, and the lock is released before the handoff runs.
            copy = ctx_.config->value;
        }
        log::info(kTarget, "[VadNative] Manual stop flush: {}ms, {} samples", duration_ms, samples.size());
        const uint64_t handed_at = audio::epoch_millis();
        // The sample count has been logged by now; after this call samples must not be read again.
        if (ctx_.handoff) ctx_.handoff(*ctx_.app, std::move(copy), std::move(samples), handed_at, duration_ms);
    }

    VadWorkerContext ctx_;
    // Device samples per frame. Must stay declared after ctx_, which its initialiser reads.
    const size_t n_;
    std::vector<float> device_frame_;
    std::vector<float> frame_16k_;
    std::vector<float> utterance_;
    bool speech_started_ = false;
    // Meaningful once speech_started_ is true.
    uint64_t speech_start_ms_ = 0;
};

// ---- commands ----------------------------------------------------------------------------------

Expected<void> start_pipeline(VadNativeState& state, App& app) {
    {
        std::lock_guard lock(state.status->mutex);
        // A second start succeeds without opening anything. The answer stays valid after the lock
        // is released because the caller holds the lifecycle mutex, which the stop needs too.
        if (state.status->value.is_running) return {};
    }
    // The flag is shared by successive recordings and is still raised from the last stop; left so,
    // the new worker would end at once.
    state.stop_flag->store(false);
    audio::wait_for_background_closes();
    audio::Device device = audio::default_device();
    auto config = device.default_config(audio::Direction::Input);
    if (!config) return err("Failed to get input config: " + config.error());
    // A zero rate would also give the ring no capacity.
    if (config->sample_rate == 0) return err("Failed to get input config: sample rate 0");
    const uint32_t rate = config->sample_rate;
    const uint16_t channels = config->channels;
    log::info(kTarget, "[VadNative] Input: rate={}Hz, ch={}", rate, channels);

    // Room for five seconds of mono audio, 240000 samples at 48000 Hz, in case the worker falls
    // behind. The callback and the worker share ownership, so neither can outlive the ring.
    auto ring = std::make_shared<audio::SampleRing>(static_cast<size_t>(rate) * 5);
    auto stream = audio::Stream::open_input(
        device, *config,
        [ring, channels](std::span<const float> data) { vad_input_callback(data, channels, *ring); },
        [](const std::string& e) { log::error(kTarget, "[VadNative] Stream error: {}", e); });
    // Nothing has been stored in the state yet, so a failure here leaves it not running.
    if (!stream) return err("Failed to build stream: " + stream.error());
    (*stream)->play();

    // The worker gets shared pointers and no reference to the state. The app is a plain pointer
    // and must outlive the worker.
    VadWorkerContext ctx;
    ctx.app = &app;
    ctx.ring = ring;
    ctx.stop_flag = state.stop_flag;
    ctx.status = state.status;
    ctx.config = state.config;
    ctx.device_rate = rate;
    ctx.handoff = state.handoff ? state.handoff : default_handoff();
    std::thread worker;
    try {
        worker = std::thread([ctx = std::move(ctx)]() mutable { run_vad_worker(std::move(ctx)); });
    } catch (const std::system_error& e) {
        log::eprint_line(std::string("failed to spawn the push-to-talk worker: ") + e.what());
        std::abort();
    }
    {
        std::lock_guard lock(state.stream.mutex);
        state.stream.value.reset();
        state.stream.value = std::move(stream).value();
    }
    {
        std::lock_guard lock(state.worker.mutex);
        // Assigning over a joinable std::thread terminates the process, so a leftover thread is
        // detached first. After a regular stop the slot is empty.
        if (state.worker.value && state.worker.value->joinable()) state.worker.value->detach();
        state.worker.value = std::move(worker);
    }
    {
        std::lock_guard lock(state.status->mutex);
        // Set last, once the stream and the worker are stored where the stop will look for them.
        state.status->value.is_running = true;
    }
    log::info(kTarget, "[VadNative] Pipeline started (energy VAD, push-to-talk)");
    return {};
}

Expected<Json> vad_native_start(Invocation& inv) {
    CV_TRY(state, state_arg<VadNativeState>(inv, "state"));
    CV_TRY(auth_token, opt_arg<std::string>(inv, "authToken"));
    CV_TRY(language, opt_arg<std::string>(inv, "language"));
    CV_TRY(prompt, opt_arg<std::string>(inv, "prompt"));
    CV_TRY(hotwords, opt_arg<std::string>(inv, "hotwords"));
    CV_TRY(output_mode, opt_arg<std::string>(inv, "outputMode"));
    // Held from the settings update to the end of the start. The configuration lock is released
    // before the pipeline starts.
    std::lock_guard lifecycle(state->lifecycle);
    {
        std::lock_guard lock(state->config->mutex);
        VadConfig& c = state->config->value;
        // Options that were not given keep their stored value, so a start without a token uses the
        // key from an earlier start or the environment.
        if (!auth_token) {
            log::warn(kTarget, "[VadNative] auth_token=None, has_key={}", !c.api_key.empty());
        } else {
            // Only the length: the token itself never reaches a log line.
            log::info(kTarget, "[VadNative] auth_token provided ({} chars), has_key=true", utf8_chars(*auth_token));
            // The move has to follow the log line, which still reads the token's length.
            c.api_key = std::move(*auth_token);
        }
        if (language) c.language = std::move(*language);
        if (prompt) c.prompt = std::move(*prompt);
        if (hotwords) c.hotwords = std::move(*hotwords);
        if (output_mode) c.output_mode = std::move(*output_mode);
    }
    // The new settings stay in place even if the start fails or the pipeline was already running.
    CV_TRY_VOID(start_pipeline(*state, *inv.app));
    return Json(true);
}

Expected<Json> vad_native_stop(Invocation& inv) {
    CV_TRY(state, state_arg<VadNativeState>(inv, "state"));
    // Takes the lifecycle mutex itself, so the caller must not hold it. Stopping when nothing runs
    // succeeds as well.
    stop_vad_pipeline(*state);
    log::info(kTarget, "[VadNative] Stopped");
    return Json(true);
}

Expected<Json> vad_native_status(Invocation& inv) {
    CV_TRY(state, state_arg<VadNativeState>(inv, "state"));
    VadStatus s;
    {
        std::lock_guard lock(state->status->mutex);
        // The copy keeps the lock short. The worker stores level and probability under separate
        // locks, so a snapshot can pair a new level with the previous frame's probability.
        s = state->status->value;
    }
    Json out = Json::object();
    out["is_running"] = s.is_running;
    out["is_speech"] = s.is_speech;
    out["current_probability"] = audio::f32_json(s.current_probability);
    out["speech_segments_count"] = s.speech_segments_count;
    out["audio_level"] = audio::f32_json(s.audio_level);
    return out;
}

Expected<Json> vad_configure(Invocation& inv) {
    CV_TRY(state, state_arg<VadNativeState>(inv, "state"));
    CV_TRY(language, opt_arg<std::string>(inv, "language"));
    CV_TRY(prompt, opt_arg<std::string>(inv, "prompt"));
    CV_TRY(hotwords, opt_arg<std::string>(inv, "hotwords"));
    CV_TRY(output_mode, opt_arg<std::string>(inv, "outputMode"));
    CV_TRY(whisper_model, opt_arg<std::string>(inv, "whisperModel"));
    CV_TRY(silence_threshold_ms, opt_arg<uint64_t>(inv, "silenceThresholdMs"));
    CV_TRY(use_local, opt_arg<bool>(inv, "useLocal"));
    // Takes no lifecycle lock, so it can run during a recording. It is held through the log line,
    // because c refers to the shared value.
    std::lock_guard lock(state->config->mutex);
    VadConfig& c = state->config->value;
    if (language) c.language = std::move(*language);
    if (prompt) c.prompt = std::move(*prompt);
    if (hotwords) c.hotwords = std::move(*hotwords);
    if (output_mode) c.output_mode = std::move(*output_mode);
    if (silence_threshold_ms) c.silence_threshold_ms = *silence_threshold_ms;
    if (use_local) c.use_local = *use_local;
    if (whisper_model) c.whisper_model = std::move(*whisper_model);
    log::info(kTarget, "[VadNative] Config updated: lang={}, mode={}, silence={}ms, local={}, model={}", c.language,
              c.output_mode, c.silence_threshold_ms, c.use_local, c.whisper_model);
    return Json(true);
}

// Sets the shortcut press handler's voice mode, under the ShortcutState lock (logging included).
Expected<Json> vad_set_mode(Invocation& inv) {
    CV_TRY(shortcuts, state_arg<ShortcutState>(inv, "state"));
    CV_TRY(enabled, arg<bool>(inv, "enabled"));
    std::lock_guard lock(shortcuts->mutex);
    shortcuts->vad_mode = enabled;
    log::info(kTarget, "[VadNative] VAD mode set to: {}", enabled);
    return Json(true);
}

// Start and stop use the blocking pool because they wait for device closes, the stream or the
// worker's join; the others just copy or set values under a lock.
const CommandEntry kCommands[] = {
    {"vad_native_start", &vad_native_start, Pool::Blocking},
    {"vad_native_stop", &vad_native_stop, Pool::Blocking},
    {"vad_native_status", &vad_native_status, Pool::Worker},
    {"vad_configure", &vad_configure, Pool::Worker},
    {"vad_set_mode", &vad_set_mode, Pool::Worker},
};

}  // namespace

VadNativeState::VadNativeState(VadConfig initial) { config->value = std::move(initial); }

VadNativeState::~VadNativeState() {
    bool running = false;
    {
        std::lock_guard lock(worker.mutex);
        // The lock must be released before the stop, which takes the same mutex. Without that
        // stop, destroying a joinable thread would terminate the process.
        running = worker.value.has_value();
    }
    if (running) stop_vad_pipeline(*this);
    // A stream this state stopped may still be closing in the background; it ends before the
    // state does, so that nothing of the pipeline outlives it.
    audio::wait_for_background_closes();
}

std::shared_ptr<VadNativeState> VadNativeState::create_from_env() {
    return std::make_shared<VadNativeState>(VadConfig::from_env());
}

void stop_vad_pipeline(VadNativeState& state) {
    std::lock_guard lifecycle(state.lifecycle);
    std::unique_ptr<audio::Stream> stream;
    {
        std::lock_guard lock(state.stream.mutex);
        // Leaves the slot null, so a repeated stop finds no stream. The local pointer keeps the
        // stream alive past the lock, until it is handed over for closing.
        stream = std::move(state.stream.value);
        // The device thread raises the flag itself right after its last callback, so the worker
        // hears of the stop without waiting for this thread to be woken first.
        if (stream) stream->stop([flag = state.stop_flag] { flag->store(true); });
    }
    // With no stream there is no device thread to raise the flag, and a worker still running would
    // never be told to end.
    if (!stream) state.stop_flag->store(true);
    {
        std::lock_guard lock(state.worker.mutex);
        if (state.worker.value) {
            // Returns after the worker has drained the ring, flushed and finished the handoff
            // call, so a slow handoff delays the stop.
            if (state.worker.value->joinable()) state.worker.value->join();
            state.worker.value.reset();
        }
    }
    // Closing the device takes a millisecond or more and would compete with the upload that the
    // worker has just started; it is done in the background, and the next start waits for it.
    audio::close_in_background(std::move(stream));
    // The reset must come after the join, or the worker's last frames could overwrite it.
    std::lock_guard lock(state.status->mutex);
    state.status->value.is_running = false;
    state.status->value.is_speech = false;
    state.status->value.current_probability = 0.0f;
    state.status->value.audio_level = 0.0f;
}

size_t vad_device_frame_length(uint32_t device_rate) {
    if (device_rate == kTargetRate) return kFrame16k;
    // Without this case the ratio would be infinite and the length 0, and the worker's drain loop
    // would never end.
    if (device_rate == 0) return kFrame16k;
    const double ratio = 16000.0 / static_cast<double>(device_rate);
    // Rounded up when the frame is not a whole number of samples: 48000 Hz gives 960, 11025 Hz
    // gives 220.5 and so 221.
    return static_cast<size_t>(std::ceil(320.0 / ratio));
}

size_t vad_decimation_index(size_t i, uint32_t device_rate) {
    const double ratio = 16000.0 / static_cast<double>(device_rate);
    // Truncation keeps the index inside the frame: at 48000 Hz the last output, 319, takes sample
    // 957 of 960.
    return static_cast<size_t>(static_cast<double>(i) / ratio);
}

void vad_input_callback(std::span<const float> interleaved, uint16_t channels, audio::SampleRing& ring) {
    // A channel count of 0 is treated as mono too, so no mean is taken over zero channels.
    if (channels < 2) {
        for (float s : interleaved) ring.push(s);
        return;
    }
    audio::for_each_frame_mean(interleaved, channels, [&ring](float mono) { ring.push(mono); });
}

void run_vad_worker(VadWorkerContext context) { VadWorker(std::move(context)).run(); }

std::span<const CommandEntry> vad_native_commands() { return kCommands; }

}  // namespace corvanta
