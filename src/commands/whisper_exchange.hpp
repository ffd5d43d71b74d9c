// The speech-to-text exchange that the transcription commands and the meeting transcription
// share: choosing the bearer token and sending the form, with the texts of a failed exchange.
// Each caller builds its own form and reads the reply body itself.
//
// Blocks the calling thread for the exchange; takes no lock.
#pragma once

#include <optional>
#include <string>

#include "net/speech_upload.hpp"
#include "util/expected.hpp"

namespace corvanta {

// The caller's token, else WHISPER_API_KEY as it is now; fails with
// "No auth_token provided and WHISPER_API_KEY not set".
Expected<std::string> whisper_token(const std::optional<std::string>& auth_token);

// Sends the form; the body of a successful reply, else the error text with the token removed.
Expected<std::string> send_whisper_upload(const net::SpeechUpload& upload);

}  // namespace corvanta
