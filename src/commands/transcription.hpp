// Transcription commands: `whisper_transcribe_file` and `whisper_transcribe_bytes` upload audio
// the interface holds to the speech-to-text endpoint and read the reply strictly; the service
// flags `start_transcription`, `stop_transcription` and `get_transcription_status`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/invocation.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta {

// The transcription service flags; one mutex guards all three fields. The service commands hold
// it for their whole work and take no other lock meanwhile.
struct TranscriptionState {
    std::mutex mutex;
    std::string language;
    std::string model;
    bool is_active = false;
};

struct WhisperSegment {
    double start = 0;
    double end = 0;
    std::string text;
    double no_speech_prob = 0;
};

struct WhisperResponse {
    std::string text;
    std::optional<std::string> processed_text;
    std::optional<std::vector<WhisperSegment>> segments;
};

// The strict reading of a speech-to-text reply. Every failure has the one description
// "error decoding response body".
Expected<WhisperResponse> read_whisper_response(std::string_view body);

// Strict standard Base64 (RFC 4648 alphabet, canonical padding, zero surplus bits, nothing else);
// the errors are "Invalid symbol {byte}, offset {index}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {index}." and "Invalid padding".
Expected<std::vector<uint8_t>> decode_base64_strict(std::string_view text);

// Largest audio a transcription command reads or decodes into memory.
inline constexpr std::size_t kMaxTranscriptionAudioBytes = 256u * 1024 * 1024;

struct TranscriptionOptions {
    std::optional<std::string> auth_token;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::optional<std::string> hotwords;
};

// Uploads `audio` as "recording.wav" and returns {text, processed_text}, or the error message.
// Blocks the calling thread for the exchange (one time-out for all of it).
Expected<Json> upload_for_transcription(std::span<const uint8_t> audio, const TranscriptionOptions& options);

std::span<const CommandEntry> transcription_commands();

}  // namespace corvanta
