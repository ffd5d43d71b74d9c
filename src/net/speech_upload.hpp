// The multipart upload to the speech-to-text endpoint that the push-to-talk path, the
// transcription commands and the meeting transcription share: the form (the file part first,
// then the text parts in the caller's order), the bearer token, no redirects. Each caller keeps
// its own messages, time-outs and reading of the reply.
//
// Blocks the calling thread for the exchange; takes no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"

namespace corvanta::net {

struct SpeechUpload {
    std::string url;
    std::string token;  // sent as "Authorization: Bearer <token>", also when empty
    std::span<const uint8_t> audio;
    // Instead of `audio`: a file of `audio_size` bytes written by the source while it is sent.
    PartSource audio_source;
    uint64_t audio_size = 0;
    std::string file_name;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> fields;  // text parts after the file part
    Timeouts timeouts;
};

// The cause given when no speech-to-text address is configured.
inline constexpr std::string_view kNoSttUrl = "no speech-to-text URL configured";

// Sends the form. An empty URL fails at the send stage with kNoSttUrl; a token that is no valid
// header value fails there too, before anything is sent.
Result post_speech_form(const SpeechUpload& upload);

// "Whisper API error ({status}): {body}": the bare status number and the body as text in the
// charset the reply declares (empty when the body could not be read), the token removed.
std::string whisper_api_error(const Response& response, std::string_view token);

}  // namespace corvanta::net
