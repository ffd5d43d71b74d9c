/*
 * Turns a SpeechUpload into one multipart POST for fetch, and an error reply into a message with
 * the token taken out.
 */
#include "net/speech_upload.hpp"

#include <fmt/format.h>

#include "net/text.hpp"

namespace corvanta::net {

Result post_speech_form(const SpeechUpload& upload) {
    if (upload.url.empty()) return Failure{FailureStage::Send, std::string(kNoSttUrl)};
    Request request;
    request.method = Method::Post;
    request.url = upload.url;
    request.headers.push_back(Header{"Authorization", "Bearer " + upload.token});
    // When both are set, the source wins and the audio span is ignored.
    if (upload.audio_source)
        request.form.push_back(FormPart::file_part("file", upload.audio_source, upload.audio_size, upload.file_name,
                                                   upload.content_type));
    else
        request.form.push_back(FormPart::file_part("file", upload.audio, upload.file_name, upload.content_type));
    for (const auto& [name, value] : upload.fields) request.form.push_back(FormPart::text_part(name, value));
    request.timeouts = upload.timeouts;
    // A followed redirect could carry the token and the recording to an address the caller did not
    // choose.
    request.redirects = Redirects::Refuse;
    return fetch(request);
}

std::string whisper_api_error(const Response& response, std::string_view token) {
    std::string body;
    if (!response.body_error) body = decode_body_text(response.body, response.head.header("Content-Type"));
    // Redaction comes last, on decoded text, so a token echoed in a charset such as UTF-16 can be
    // matched too.
    return redact(fmt::format("Whisper API error ({}): {}", response.head.status, body), token);
}

}  // namespace corvanta::net
