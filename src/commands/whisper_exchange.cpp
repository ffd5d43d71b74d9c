/*
 * Chooses the bearer token, then turns one blocking form post into either the reply body or an
 * error text, with the token at hand to strip from that text.
 */
#include "commands/whisper_exchange.hpp"

#include "net/text.hpp"

namespace corvanta {

Expected<std::string> whisper_token(const std::optional<std::string>& auth_token) {
    // A present but empty token still wins over the environment.
    if (auth_token) return *auth_token;
    if (auto key = net::env_utf8("WHISPER_API_KEY")) return *key;
    return err("No auth_token provided and WHISPER_API_KEY not set");
}

Expected<std::string> send_whisper_upload(const net::SpeechUpload& upload) {
    const std::string& token = upload.token;
    net::Result result = net::post_speech_form(upload);
    if (!result.has_response()) {
        const net::Failure& f = result.failure();
        if (f.stage == net::FailureStage::Client)
            return err(net::redact("Failed to build HTTP client: " + f.description, token));
        return err(net::redact("Whisper request failed: " + f.description, token));
    }
    net::Response& response = result.response();
    // Status is checked before the body error, so a refused request is reported as such even when
    // its body broke off.
    if (!response.head.success()) return err(net::whisper_api_error(response, token));
    if (response.body_error) return err(net::redact("Failed to parse Whisper response: " + *response.body_error, token));
    return std::move(response.body);
}

}  // namespace corvanta
