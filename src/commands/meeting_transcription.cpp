/*
 * Reads the command arguments, builds one speech upload from them and the service settings, sends
 * it and reduces the reply to its text. A bad argument or a failed token lookup ends the command
 * before anything is sent, and only a reply that cannot be read gets an error prefix of its own.
 * The real-time command contacts no service: it logs the byte count and answers with an empty
 * insight list. Neither command keeps state between calls.
 */
#include "commands/meeting_transcription.hpp"

#include <fmt/format.h>

#include "commands/whisper_exchange.hpp"
#include "net/reply_json.hpp"
#include "net/settings.hpp"
#include "net/speech_upload.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"

namespace corvanta {

namespace {

Expected<Json> meeting_transcribe_audio(Invocation& inv) {
    CV_TRY(audio, arg<std::vector<uint8_t>>(inv, "audioBlob"));
    CV_TRY(chunk_id, arg<std::string>(inv, "chunkId"));
    CV_TRY(auth_token, opt_arg<std::string>(inv, "authToken"));
    CV_TRY(prompt, opt_arg<std::string>(inv, "prompt"));
    CV_TRY(hotwords, opt_arg<std::string>(inv, "hotwords"));
    CV_TRY(language, opt_arg<std::string>(inv, "language"));

    log::print_line(fmt::format("meeting:transcribe-audio called for chunk: {} ({} bytes)", chunk_id, audio.size()));

    net::ServiceSettings settings = net::service_settings();
    net::SpeechUpload upload;
    upload.audio = audio;
    upload.file_name = chunk_id + ".webm";
    upload.content_type = "audio/webm";
    // A missing language becomes "en"; a language that was passed goes out unchanged, even if it
    // is empty.
    upload.fields = {{"model", "whisper-1"},
                     {"response_format", "json"},
                     {"language", language ? *language : std::string("en")}};
    // The hot words go out as their own part and at the end of the prompt.
    std::string merged_prompt = prompt ? *prompt : std::string();
    // With prompt "weekly sync" and hotwords "Kanban" the merged prompt is "weekly sync Kanban".
    // Without a prompt the hot words stand alone, with no leading space.
    if (hotwords && !hotwords->empty()) {
        if (!merged_prompt.empty()) merged_prompt += ' ';
        merged_prompt += *hotwords;
        upload.fields.emplace_back("hotwords", *hotwords);
    }
    // When both inputs are absent or empty the field is left out instead of being sent empty.
    if (!merged_prompt.empty()) upload.fields.emplace_back("prompt", merged_prompt);

    CV_TRY(token, whisper_token(auth_token));
    upload.token = std::move(token);
    upload.url = settings.stt_url;
    upload.timeouts.total = settings.stt_timeout;

    CV_TRY(body, send_whisper_upload(upload));
    auto text = read_meeting_transcription(body);
    // Only decoding errors get this prefix; errors of the upload itself were already returned
    // unchanged above.
    if (!text) return err("Failed to parse Whisper response: " + text.error());

    log::print_line(fmt::format("meeting:transcribe-audio completed for chunk: {} ({} chars)", chunk_id, text->size()));
    return Json(*text);
}

Expected<Json> meeting_process_realtime_audio(Invocation& inv) {
    CV_TRY(audio, arg<std::vector<uint8_t>>(inv, "audioData"));
    log::print_line(fmt::format("meeting:process-realtime-audio called with {} bytes", audio.size()));
    log::print_line("Real-time audio processed for immediate insights");
    // Keys in ascending byte order, as every result built field by field.
    Json out = Json::object();
    out["insights"] = Json::array();
    out["success"] = true;
    return out;
}

constexpr CommandEntry kCommands[] = {
    {"meeting_transcribe_audio", &meeting_transcribe_audio, Pool::Exchange},
    {"meeting_process_realtime_audio", &meeting_process_realtime_audio, Pool::Worker},
};

}  // namespace

Expected<std::string> read_meeting_transcription(std::string_view body) {
    // The parser has to keep repeated keys, because has_duplicate_key can only refuse what is
    // still present in the tree.
    auto value = net::parse_reply_json(body, net::DuplicateKeys::Keep);
    if (!value || !value->is_object() || has_duplicate_key(*value)) return err("error decoding response body");
    const Json* text = find_member(*value, "text");
    if (!text || !text->is_string()) return err("error decoding response body");
    // An empty string is a valid result, so a silent chunk is not an error.
    return text->get<std::string>();
}

std::span<const CommandEntry> meeting_transcription_commands() { return kCommands; }

}  // namespace corvanta
