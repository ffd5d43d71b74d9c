// The push-to-talk pipeline's status and speech-to-text settings, and the transcription of one
// utterance.
//
// `VadStatus` and `VadConfig` are plain records; `VadNativeState` keeps each behind a mutex of its
// own and copies them out under it. Nothing here takes a lock.
//
// The push-to-talk worker hands every finished utterance to `start_utterance_transcription`,
// which returns at once: a thread of its own (a ready one when it is free, else a new one, so
// several uploads run at once) emits "vad:transcribing", uploads the utterance as a 16 kHz mono
// WAV file and emits "vad:transcription-result" or "vad:transcription-error".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace corvanta {

class App;

// Live status of the pipeline; the field order is the key order of `vad_native_status`.
struct VadStatus {
    bool is_running = false;
    bool is_speech = false;
    float current_probability = 0.0f;  // RMS of the latest 320-sample 16 kHz frame
    uint32_t speech_segments_count = 0;
    float audio_level = 0.0f;  // RMS of the latest device-rate frame
};

struct VadConfig {
    std::string language = "en";
    std::string prompt;
    std::string hotwords;
    std::string output_mode = "raw";
    std::string api_url;  // WHISPER_API_URL at start-up, else the speech-to-text URL setting
    std::string api_key;  // bearer token: WHISPER_API_KEY at start-up, else empty
    std::string whisper_model = "base.en";
    uint64_t silence_threshold_ms = 0;
    bool use_local = false;

    // The defaults, reading WHISPER_API_URL and then WHISPER_API_KEY once, now. A variable that is
    // unset or not valid UTF-8 gives the default; an empty value counts as set. Logs nothing.
    static VadConfig from_env();
};

// The text and the processed text of one transcription.
struct TranscriptionTexts {
    std::string text;
    std::string processed_text;
};

// Starts the transcription of one utterance on a thread of its own and returns at once. `samples_16k`
// are mono 32-bit floats at 16000 Hz, nominally -1.0 to 1.0; `config` is the copy taken under the
// configuration lock when the utterance ended; `timestamp_ms` is milliseconds since the Unix epoch
// read just before this call; `duration_ms` is the utterance's duration as in "vad:speech-end".
// Callable from any thread; `app` must outlive the thread (it lives for the whole process).
void start_utterance_transcription(App& app, VadConfig config, std::vector<float> samples_16k,
                                   uint64_t timestamp_ms, uint64_t duration_ms);

// The body of that thread: the three events and the two log records. Blocks for the upload.
void transcribe_utterance(App& app, std::vector<float> samples_16k, VadConfig config, uint64_t timestamp_ms,
                          uint64_t duration_ms);

// 16-bit PCM WAV in memory: the 44-byte header (16000 Hz, one channel) and one sample per input.
// Negative samples are scaled by 32768, others by 32767, after clamping to -1..1; NaN gives 0.
std::vector<uint8_t> encode_wav_pcm16(std::span<const float> samples);

// The size of that file for `samples` samples, and its bytes from `offset` to `offset +
// out.size()` (a range within the file, any alignment), written into `out`.
std::size_t wav_pcm16_size(std::size_t samples);
void write_wav_pcm16(std::span<const float> samples, uint64_t offset, std::span<uint8_t> out);

// Uploads the samples to `config.api_url` with `config.api_key` and reads the reply leniently.
// Blocks the calling thread; a time-out for the upload and the reply head, another for the body.
Expected<TranscriptionTexts> send_transcription_request(std::span<const float> samples, const VadConfig& config);

// The lenient reading of a reply: `text` when it is a string, else empty; `processed_text` when
// it is a string, else the text. The error is the JSON reader's for a body that is no JSON.
Expected<TranscriptionTexts> read_transcription_leniently(std::string_view body);

}  // namespace corvanta
