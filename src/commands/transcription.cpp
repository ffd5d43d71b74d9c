/*
 * Sends recorded audio to a speech service and returns its text, and keeps a small on/off state
 * for a transcription service. The file command and the base64 command each obtain the bytes in
 * their own way and then share upload_for_transcription, which builds the form, gets a token,
 * sends it and reads the reply through read_whisper_response. The start, stop and status commands
 * work only on TranscriptionState under its mutex; the uploads neither read nor change it.
 */
#include "commands/transcription.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands/whisper_exchange.hpp"
#include "net/reply_json.hpp"
#include "net/settings.hpp"
#include "net/speech_upload.hpp"
#include "net/text.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "shell/core/runtime.hpp"
#include "util/encoding.hpp"
#include "util/file_io.hpp"
#include "util/process.hpp"

namespace corvanta {

// Repeated keys are refused at this level and, for the outer object, by the decoder below. The
// check has work to do because read_whisper_response asks the parser to keep duplicates.
template <>
struct JsonDecode<WhisperSegment> {
    static Expected<WhisperSegment> decode(const Json& j) {
        if (has_duplicate_key(j)) return err("duplicate key");
        return decode_record<WhisperSegment>(j, "WhisperSegment", field("start", &WhisperSegment::start),
                                             field("end", &WhisperSegment::end), field("text", &WhisperSegment::text),
                                             field("no_speech_prob", &WhisperSegment::no_speech_prob));
    }
};

template <>
struct JsonDecode<WhisperResponse> {
    static Expected<WhisperResponse> decode(const Json& j) {
        if (has_duplicate_key(j)) return err("duplicate key");
        return decode_record<WhisperResponse>(j, "WhisperResponse", field("text", &WhisperResponse::text),
                                              field("processed_text", &WhisperResponse::processed_text),
                                              field("segments", &WhisperResponse::segments));
    }
};

namespace {

constexpr std::string_view kTarget = "corvanta::commands::transcription";
constexpr std::string_view kDecodeError = "error decoding response body";

// The byte is printed as a number and the offset counts from 0, so '!' at the fifth place reads
// "Invalid symbol 33, offset 4."
Error invalid_symbol(std::size_t offset, unsigned char byte) {
    return err(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

// Device and inode together identify a file whatever its path, which lets the delete step
// recognise the file that was read.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
};

// Reads a whole regular file (up to the cap). The open never waits (a pipe has no writer to wait
// for); devices, pipes and sockets are refused. The error is the system's description, or the
// reader's refusal.
Expected<std::vector<uint8_t>> read_audio_file(const std::string& path, FileIdentity& identity) {
    CV_TRY(read, file_io::read_regular_file(path, kMaxTranscriptionAudioBytes));
    if (read.over_limit) return err(file_io::too_large_text(kMaxTranscriptionAudioBytes));
    // Filled in only on success; after an error the caller's identity is still zero and must not
    // be used for a delete.
    identity = FileIdentity{read.dev, read.ino};
    return std::vector<uint8_t>(read.bytes.begin(), read.bytes.end());
}

// Deletes the transcribed file only when the path still names the regular file that was read:
// never a directory, a device, a link or a file put there since.
void delete_transcribed_file(const std::string& path, const FileIdentity& identity) {
    struct stat st {};
    // lstat looks at the path itself instead of following a link, so a link fails the regular-file
    // test below.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_dev != identity.dev || st.st_ino != identity.ino) return;
    (void)::unlink(path.c_str());
}

// The caller must hold the state's mutex. After a stop the language is reported as null, while the
// model keeps its last value.
Json transcription_status(const TranscriptionState& s) {
    Json out = Json::object();
    out["is_active"] = s.is_active;
    out["language"] = s.is_active ? Json(s.language) : Json(nullptr);
    out["model"] = s.model;
    out["quality"] = "high";
    return out;
}

// An absent option stays empty here; defaults are chosen later, in upload_for_transcription.
Expected<TranscriptionOptions> transcription_options(const Invocation& inv) {
    TranscriptionOptions o;
    CV_TRY(token, opt_arg<std::string>(inv, "authToken"));
    CV_TRY(language, opt_arg<std::string>(inv, "language"));
    CV_TRY(prompt, opt_arg<std::string>(inv, "prompt"));
    CV_TRY(hotwords, opt_arg<std::string>(inv, "hotwords"));
    o.auth_token = std::move(token);
    o.language = std::move(language);
    o.prompt = std::move(prompt);
    o.hotwords = std::move(hotwords);
    return o;
}

Expected<Json> whisper_transcribe_file(Invocation& inv) {
    CV_TRY(path, arg<std::string>(inv, "filePath"));
    CV_TRY(options, transcription_options(inv));
    FileIdentity identity;
    auto data = read_audio_file(path, identity);
    if (!data) return err(fmt::format("Failed to read audio file '{}': {}", path, data.error()));
    log::info(kTarget, "[Transcription] Whisper transcribe file: {} ({} bytes)", path, data->size());
    // An error returns from here, before the delete, so the recording stays on disk when the
    // upload or the reading of its reply fails.
    CV_TRY(result, upload_for_transcription(*data, options));
    delete_transcribed_file(path, identity);
    return result;
}

Expected<Json> whisper_transcribe_bytes(Invocation& inv) {
    CV_TRY(text, arg<std::string>(inv, "audioBase64"));
    CV_TRY(options, transcription_options(inv));
    // Refuses oversized input before memory is spent on decoding it. Four symbols carry three
    // bytes; padding is counted as data, so the estimate can be up to 2 bytes above the real size.
    // Dividing first keeps the product from overflowing.
    if (text.size() / 4 * 3 > kMaxTranscriptionAudioBytes)
        return err(fmt::format("base64 decode error: audio larger than {} bytes", kMaxTranscriptionAudioBytes));
    auto audio = decode_base64_strict(text);
    if (!audio) return err("base64 decode error: " + audio.error());
    log::info(kTarget, "[Transcription] Whisper transcribe: {} bytes", audio->size());
    return upload_for_transcription(*audio, options);
}

Expected<Json> start_transcription(Invocation& inv) {
    CV_TRY(state, state_arg<TranscriptionState>(inv, "state"));
    CV_TRY(language_arg, opt_arg<std::string>(inv, "language"));
    log::print_line("[Transcription] Starting transcription service");
    // This default only feeds the reported status; the uploads have a default of their own.
    std::string language = language_arg ? *language_arg : std::string("en-US");
    // Held to the end, because transcription_status reads the same fields for the answer. Starting
    // again while active just replaces the language.
    std::lock_guard lock(state->mutex);
    state->is_active = true;
    state->language = language;
    state->model = "whisper-1";
    log::print_line(fmt::format("[Transcription] ✅ Service started - Language: {}, Model: {}", state->language,
                                state->model));
    runtime::spawn([] { log::print_line("[Transcription] Background audio capture started"); });
    return transcription_status(*state);
}

Expected<Json> stop_transcription(Invocation& inv) {
    CV_TRY(state, state_arg<TranscriptionState>(inv, "state"));
    log::print_line("[Transcription] Stopping transcription service");
    std::lock_guard lock(state->mutex);
    // Language and model are left in place; the status hides the language by looking at this flag.
    state->is_active = false;
    log::print_line("[Transcription] ✅ Service stopped and cleaned up");
    return Json(true);
}

Expected<Json> get_transcription_status(Invocation& inv) {
    CV_TRY(state, state_arg<TranscriptionState>(inv, "state"));
    std::lock_guard lock(state->mutex);
    return transcription_status(*state);
}

// The two uploads wait for a network reply and run on the exchange pool; the rest return quickly
// on a worker.
constexpr CommandEntry kCommands[] = {
    {"whisper_transcribe_file", &whisper_transcribe_file, Pool::Exchange},
    {"whisper_transcribe_bytes", &whisper_transcribe_bytes, Pool::Exchange},
    {"start_transcription", &start_transcription, Pool::Worker},
    {"stop_transcription", &stop_transcription, Pool::Worker},
    {"get_transcription_status", &get_transcription_status, Pool::Worker},
};

}  // namespace

// A body that is not JSON and one of the wrong shape give the same error text, so the decoders'
// own messages go no further than this function.
Expected<WhisperResponse> read_whisper_response(std::string_view body) {
    auto value = net::parse_reply_json(body, net::DuplicateKeys::Keep);
    if (!value) return err(std::string(kDecodeError));
    auto response = JsonDecode<WhisperResponse>::decode(*value);
    if (!response) return err(std::string(kDecodeError));
    return response;
}

// Accepts only the canonical form: the length must be a multiple of 4 with its padding present, no
// foreign characters, and no stray bits in the last symbol. Whole groups are decoded in the first
// loop; the last group is collected, checked and then unpacked. Empty text gives an empty result.
Expected<std::vector<uint8_t>> decode_base64_strict(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    // A lone trailing symbol that is no symbol at all is reported as such first.
    if (rem == 1) {
        unsigned char last = byte_at(len - 1);
        if (last != '=' && base64_value(last) < 0) return invalid_symbol(len - 1, last);
    }
    // Every group but the last is decoded as a whole; the last (up to four symbols) may be padded.
    std::size_t body_len = len - rem;
    // Keeps a complete last group out of the fast loop, since it may hold padding: "TWFuTQ==" has
    // length 8, so "TWFu" is decoded there and "TQ==" below.
    if (rem == 0 && body_len >= 4) body_len -= 4;

    std::vector<uint8_t> out;
    out.reserve((len + 3) / 4 * 3);
    for (std::size_t i = 0; i < body_len; i += 4) {
        uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int d = base64_value(byte_at(i + k));
            if (d < 0) return invalid_symbol(i + k, byte_at(i + k));
            // Four 6-bit values fill 24 bits: "TWFu" is 19, 22, 5, 46, which makes 0x4D616E, the
            // bytes of "Man".
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }

    std::size_t morsels = 0, padding = 0, first_pad = 0;
    uint32_t values[4] = {0, 0, 0, 0};
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body_len + k < len; ++k) {
        unsigned char c = byte_at(body_len + k);
        if (c == '=') {
            // One byte needs at least two symbols, so '=' can't stand in the first two places:
            // "T===" fails at offset 1.
            if (k < 2) return invalid_symbol(body_len + k, c);
            if (padding == 0) first_pad = k;
            ++padding;
            continue;
        }
        // A symbol after padding is blamed on the first '=': "TQ=A" reports offset 2, not 3.
        if (padding > 0) return invalid_symbol(body_len + first_pad, '=');
        int d = base64_value(c);
        if (d < 0) return invalid_symbol(body_len + k, c);
        last_symbol = c;
        values[morsels++] = static_cast<uint32_t>(d);
    }
    // Reached with a single symbol left over: "QUJDR" reports length 5.
    if (len > 0 && morsels < 2) return err(fmt::format("Invalid input length: {}", body_len + morsels));
    // Missing padding is refused as well: "TQ" and "TQ=" both end here.
    if ((padding + morsels) % 4 != 0) return err(std::string("Invalid padding"));
    if (morsels > 0) {
        // The first symbol goes into the top six bits, so the decoded bytes can be read from the
        // top down; places without a symbol stay zero.
        uint32_t bits = (values[0] << 26) | (values[1] << 20) | (values[2] << 14) | (values[3] << 8);
        std::size_t bytes = morsels * 6 / 8;
        // Masks the bits below the decoded bytes. "TQ==" gives 0x4D000000 and passes; "TR==" gives
        // 0x4D100000, whose extra bit would be lost silently, so it is refused at offset 1.
        uint32_t surplus = ~0u >> (bytes * 8);
        if ((bits & surplus) != 0) return err(fmt::format("Invalid last symbol {}, offset {}.", last_symbol,
                                                         body_len + morsels - 1));
        for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<uint8_t>(bits >> (24 - 8 * b)));
    }
    return out;
}

// `audio` is only a view, so the caller's bytes must stay alive until this returns. The file name
// and content type are fixed and do not depend on the input.
Expected<Json> upload_for_transcription(std::span<const uint8_t> audio, const TranscriptionOptions& options) {
    net::ServiceSettings settings = net::service_settings();
    net::SpeechUpload upload;
    upload.audio = audio;
    upload.file_name = "recording.wav";
    upload.content_type = "audio/wav";
    upload.fields = {{"model", "whisper-1"},
                     {"response_format", "json"},
                     {"language", options.language ? *options.language : std::string("en")}};
    // An empty prompt or hotword list is treated like an absent one and its field is not sent.
    if (options.prompt && !options.prompt->empty()) upload.fields.emplace_back("prompt", *options.prompt);
    if (options.hotwords && !options.hotwords->empty()) upload.fields.emplace_back("hotwords", *options.hotwords);
    upload.timeouts.total = settings.stt_timeout;

    // A token error returns here, before anything is sent.
    CV_TRY(token, whisper_token(options.auth_token));
    upload.token = std::move(token);
    upload.url = settings.stt_url;

    CV_TRY(body, send_whisper_upload(upload));
    auto reply = read_whisper_response(body);
    if (!reply) return err("Failed to parse Whisper response: " + reply.error());

    // Falls back to the plain text when the service sent no processed version. This copy and the
    // log line below must come before reply->text is moved into the result.
    std::string processed = reply->processed_text ? *reply->processed_text : reply->text;
    log::info(kTarget, "[Transcription] Whisper result: {} chars (processed: {} chars)", net::count_chars(reply->text),
              net::count_chars(processed));
    Json out = Json::object();
    out["text"] = std::move(reply->text);
    out["processed_text"] = std::move(processed);
    return out;
}

std::span<const CommandEntry> transcription_commands() { return kCommands; }

}  // namespace corvanta
