#include "commands/vad_types.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "net/reply_json.hpp"
#include "net/settings.hpp"
#include "net/speech_upload.hpp"
#include "net/text.hpp"
#include "shell/app.hpp"
#include "shell/log.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kTarget = "corvanta::commands::vad_native";

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

int16_t to_pcm16(float x) {
    if (std::isnan(x)) return 0;
    x = std::clamp(x, -1.0f, 1.0f);
    float scaled = x < 0.0f ? x * 32768.0f : x * 32767.0f;
    if (scaled <= -32768.0f) return -32768;
    if (scaled >= 32767.0f) return 32767;
    return static_cast<int16_t>(scaled);  // truncates toward zero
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

std::vector<uint8_t> encode_wav_pcm16(std::span<const float> samples) {
    const uint32_t data_size = static_cast<uint32_t>(2 * samples.size());
    std::vector<uint8_t> out;
    out.reserve(44 + 2 * samples.size());
    put_tag(out, "RIFF");
    put_u32(out, 36 + data_size);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);      // integer PCM
    put_u16(out, 1);      // channels
    put_u32(out, 16000);  // sample rate
    put_u32(out, 32000);  // byte rate
    put_u16(out, 2);      // block align
    put_u16(out, 16);     // bits per sample
    put_tag(out, "data");
    put_u32(out, data_size);
    for (float x : samples) put_u16(out, static_cast<uint16_t>(to_pcm16(x)));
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
    std::vector<uint8_t> wav = encode_wav_pcm16(samples);
    net::ServiceSettings settings = net::service_settings();
    net::SpeechUpload upload;
    upload.url = config.api_url;
    upload.token = config.api_key;
    upload.audio = wav;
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

void start_utterance_transcription(App& app, VadConfig config, std::vector<float> samples_16k, uint64_t timestamp_ms,
                                   uint64_t duration_ms) {
    try {
        std::thread([app = &app, samples = std::move(samples_16k), config = std::move(config), timestamp_ms,
                     duration_ms]() mutable {
            transcribe_utterance(*app, std::move(samples), std::move(config), timestamp_ms, duration_ms);
        }).detach();
    } catch (const std::system_error& e) {
        log::eprint_line(std::string("failed to spawn the transcription thread: ") + e.what());
        std::abort();
    }
}

}  // namespace corvanta
