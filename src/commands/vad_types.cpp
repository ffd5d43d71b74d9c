#include "commands/vad_types.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "audio/wav_writer.hpp"
#include "net/reply_json.hpp"
#include "net/settings.hpp"
#include "net/speech_upload.hpp"
#include "net/text.hpp"
#include "shell/core/app.hpp"
#include "shell/core/log.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kTarget = "corvanta::commands::vad_native";

using audio::kWavHeaderBytes;

// Clamps to -1..1 (NaN gives 0), scales negatives by 32768 and the rest by 32767, and truncates
// toward zero. The clamp is done after scaling, which gives the same result for every input
// (the product is monotonic and exact at -1 and 1) and lets the loop below vectorise into a
// few instructions per sample (the file is built with -fno-trapping-math).
inline int32_t to_pcm16(float x) {
    float y = x * (x < 0.0f ? 32768.0f : 32767.0f);
    y = y < 32767.0f ? y : 32767.0f;
    y = y > -32768.0f ? y : -32768.0f;
    y = x == x ? y : 0.0f;
    return static_cast<int32_t>(y);
}

// `n` samples as little-endian 16-bit integers at `at`.
void convert_samples(const float* in, std::size_t n, uint8_t* at) {
    for (std::size_t i = 0; i < n; ++i) {
        int32_t v = to_pcm16(in[i]);
        at[2 * i] = static_cast<uint8_t>(v);
        at[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

}  // namespace

VadConfig VadConfig::from_env() {
    VadConfig config;
    auto url = net::env_utf8("WHISPER_API_URL");
    auto key = net::env_utf8("WHISPER_API_KEY");
    config.api_url = url ? *url : net::service_settings().stt_url;
    config.api_key = key ? *key : std::string();
    return config;
}

std::size_t wav_pcm16_size(std::size_t samples) { return kWavHeaderBytes + 2 * samples; }

void write_wav_pcm16(std::span<const float> samples, uint64_t offset, std::span<uint8_t> out) {
    uint8_t* at = out.data();
    std::size_t left = out.size();
    if (offset < kWavHeaderBytes && left > 0) {
        const auto header = audio::wav_header(16000, 1, static_cast<uint32_t>(2 * samples.size()));
        const std::size_t n = std::min<std::size_t>(left, kWavHeaderBytes - static_cast<std::size_t>(offset));
        std::memcpy(at, header.data() + offset, n);
        at += n;
        left -= n;
        offset += n;
    }
    if (left == 0) return;
    const uint64_t byte = offset - kWavHeaderBytes;
    std::size_t index = static_cast<std::size_t>(byte / 2);
    if (byte % 2 != 0) {  // the high byte of a sample whose low byte ended the previous range
        *at++ = static_cast<uint8_t>(static_cast<uint32_t>(to_pcm16(samples[index])) >> 8);
        --left;
        ++index;
    }
    const std::size_t whole = left / 2;
    convert_samples(samples.data() + index, whole, at);
    if (left % 2 != 0) at[2 * whole] = static_cast<uint8_t>(to_pcm16(samples[index + whole]));
}

std::vector<uint8_t> encode_wav_pcm16(std::span<const float> samples) {
    std::vector<uint8_t> out(wav_pcm16_size(samples.size()));
    write_wav_pcm16(samples, 0, out);
    return out;
}

Expected<TranscriptionTexts> read_transcription_leniently(std::string_view body) {
    auto value = net::parse_reply_json(body, net::DuplicateKeys::LastWins);
    if (!value) return std::move(value).take_error();
    TranscriptionTexts out;
    if (value->is_object()) {
        auto it = value->find("text");
        if (it != value->end() && it->is_string()) out.text = it->get<std::string>();
        auto pt = value->find("processed_text");
        out.processed_text = (pt != value->end() && pt->is_string()) ? pt->get<std::string>() : out.text;
    }
    return out;
}

Expected<TranscriptionTexts> send_transcription_request(std::span<const float> samples, const VadConfig& config) {
    net::ServiceSettings settings = net::service_settings();
    net::SpeechUpload upload;
    upload.url = config.api_url;
    upload.token = config.api_key;
    // The WAV file is written straight into the client's send buffer as the upload goes out:
    // the conversion overlaps the transfer and the file is never held whole.
    upload.audio_source = [samples](uint64_t offset, std::span<uint8_t> out) {
        write_wav_pcm16(samples, offset, out);
    };
    upload.audio_size = wav_pcm16_size(samples.size());
    upload.file_name = "recording.wav";
    upload.content_type = "audio/wav";
    upload.fields = {{"model", "whisper-1"}, {"response_format", "json"}, {"language", config.language}};
    if (!config.prompt.empty()) upload.fields.emplace_back("prompt", config.prompt);
    if (!config.hotwords.empty()) upload.fields.emplace_back("hotwords", config.hotwords);
    // The upload with the wait for the reply head, then the body, each with its own limit.
    upload.timeouts.head = settings.stt_timeout;
    upload.timeouts.body = settings.stt_timeout;

    const std::string& token = config.api_key;
    net::Result result = net::post_speech_form(upload);
    if (!result.has_response()) {
        const net::Failure& f = result.failure();
        if (f.stage == net::FailureStage::Client) return err(net::redact("HTTP client error: " + f.description, token));
        return err(net::redact("Whisper request failed: " + f.description, token));
    }
    const net::Response& response = result.response();
    if (!response.head.success()) return err(net::whisper_api_error(response, token));
    if (response.body_error) return err(net::redact("Failed to parse Whisper response: " + *response.body_error, token));
    auto texts = read_transcription_leniently(response.body);
    if (!texts) return err("Failed to parse Whisper response: error decoding response body");
    return texts;
}

void transcribe_utterance(App& app, std::vector<float> samples_16k, VadConfig config, uint64_t timestamp_ms,
                          uint64_t duration_ms) {
    Json started = Json::object();
    started["timestamp"] = timestamp_ms;
    (void)app.emit("vad:transcribing", started);

    auto result = send_transcription_request(samples_16k, config);
    if (result) {
        const std::string& output = config.output_mode == "polished" ? result->processed_text : result->text;
        log::info(kTarget, "[VadNative] Transcription: {} chars", net::count_chars(output));
        Json payload = Json::object();
        payload["text"] = result->text;
        payload["processed_text"] = result->processed_text;
        payload["output"] = output;
        payload["duration_ms"] = duration_ms;
        (void)app.emit("vad:transcription-result", payload);
    } else {
        log::error(kTarget, "[VadNative] Whisper error: {}", result.error());
        Json payload = Json::object();
        payload["error"] = result.error();
        (void)app.emit("vad:transcription-error", payload);
    }
}

namespace {

// Upload threads: each utterance runs on a thread of its own, so several uploads can run at once,
// but a thread that has finished one stays parked, ready for the next, instead of every
// utterance paying for a new thread. At most one thread is parked; the others end.
class UploadThreads {
public:
    void run(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (parked_ && !next_) {
                next_ = std::move(job);
                parked_ = false;
                ready_.notify_one();
                return;
            }
        }
        try {
            std::thread([this, job = std::move(job)]() mutable { loop(std::move(job)); }).detach();
        } catch (const std::system_error& e) {
            log::eprint_line(std::string("failed to spawn the transcription thread: ") + e.what());
            std::abort();
        }
    }

private:
    void loop(std::function<void()> job) {
        for (;;) {
            job();
            job = nullptr;
            std::unique_lock lock(mutex_);
            if (parked_ || next_) return;  // another thread is already ready
            parked_ = true;
            ready_.wait(lock, [this] { return static_cast<bool>(next_); });
            job = std::move(next_);
            next_ = nullptr;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    bool parked_ = false;          // a thread waits for `next_`
    std::function<void()> next_;   // the job handed to the parked thread
};

// Lives for the process, like the threads it parks (the process ends with _exit).
UploadThreads& upload_threads() {
    static auto* threads = new UploadThreads();
    return *threads;
}

}  // namespace

void start_utterance_transcription(App& app, VadConfig config, std::vector<float> samples_16k, uint64_t timestamp_ms,
                                   uint64_t duration_ms) {
    auto shared = std::make_shared<std::tuple<std::vector<float>, VadConfig>>(std::move(samples_16k), std::move(config));
    upload_threads().run([app = &app, shared, timestamp_ms, duration_ms] {
        transcribe_utterance(*app, std::move(std::get<0>(*shared)), std::move(std::get<1>(*shared)), timestamp_ms,
                             duration_ms);
    });
}

}  // namespace corvanta
