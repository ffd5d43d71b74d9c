// The transcription commands: strict Base64, the strict reply reading, both whisper commands
// against the fake speech-to-text server (form, token rules, deletion of the input), and the
// transcription service flags with their printed lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/transcription.hpp"
#include "fakes/stt_server.hpp"
#include "speech_support.hpp"

using namespace corvanta;
using namespace std::chrono_literals;
using namespace speech_test;
namespace fs = std::filesystem;

namespace {

// Follows the transcription commands from their arguments to the multipart request the fake server
// receives and the JSON they return, and checks the service flags kept in the app's state. Two
// plain tests call the Base64 decoder and the reply reader directly; the fixture tests run
// commands by name. The base fixture brings up the server and settings before this constructor
// registers the state, creates a folder for audio files and installs a default reply. A test that
// needs another reply sets it before its call. Both WHISPER_ variables start out unset, so a token
// comes from the arguments unless a test sets the key.
class TranscriptionCommands : public speech_test::FakeServerTest {
protected:
    TranscriptionCommands()
        : FakeServerTest([](auto& s, auto& server) { s.stt_url = server.url("/api/v1/voice/transcribe"); }) {
        // Each test has a new App and a new state object, so a service started in one test is not
        // seen as active in the next.
        app_->manage(std::make_shared<TranscriptionState>());
        char dir[] = "/tmp/speech-transcribe-XXXXXX";
        dir_ = mkdtemp(dir);
        // Default answer for tests that look at the request rather than the result. It has no
        // processed_text, so the commands fall back to text.
        server_.reply(fakes::reply(200, R"({"text":"hello world","segments":null})"));
    }
    ~TranscriptionCommands() override { fs::remove_all(dir_); }

    // The temporary stream closes at the end of its statement, so the content is on disk before a
    // command opens the returned path.
    fs::path write_file(const std::string& name, const std::string& content) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    Expected<Json> run(const std::string& name, const Json& args) {
        return call_command(transcription_commands(), *app_, name, args);
    }

    fs::path dir_;
    // nullopt unsets the variable for the test's lifetime, so a key in the developer's environment
    // cannot change the token results.
    ScopedEnv key_{"WHISPER_API_KEY", std::nullopt};
    ScopedEnv url_{"WHISPER_API_URL", std::nullopt};
};

}  // namespace

TEST(SpeechBase64, StrictDecoding) {
    // Errors give the byte value and its offset. In "AB==" the B contributes 12 - 8 = 4 spare bits
    // that must be zero but are not, hence symbol 66 at offset 1; "QUJ=" fails the same way with
    // two spare bits. A length of 1 modulo 4 cannot encode a byte, so "AAAAA" is a length error,
    // yet "AAAA\n" is also five long and reports the newline instead. Misplaced or surplus padding
    // is reported at its first '=', which is symbol 61.
    struct Case {
        std::string in;
        // An empty string here still means success with no bytes; only nullopt marks an expected
        // error.
        std::optional<std::string> bytes;  // decoded bytes, or nullopt for an error
        std::string error;
    } cases[] = {
        {"", std::string(), ""},
        {"AA==", std::string(1, '\0'), ""},
        {"QUJD", std::string("ABC"), ""},
        {"QUI=", std::string("AB"), ""},
        {"QUJDRA==", std::string("ABCD"), ""},
        {"AAA", std::nullopt, "Invalid padding"},
        {"QUJDRA", std::nullopt, "Invalid padding"},
        {"AB==", std::nullopt, "Invalid last symbol 66, offset 1."},
        {"QUJ=", std::nullopt, "Invalid last symbol 74, offset 2."},
        {"A", std::nullopt, "Invalid input length: 1"},
        {"AAAAA", std::nullopt, "Invalid input length: 5"},
        {"AAAA\nAAAA", std::nullopt, "Invalid symbol 10, offset 4."},
        {"AAAA\n", std::nullopt, "Invalid symbol 10, offset 4."},
        {"data:audio/wav;base64,AAAA", std::nullopt, "Invalid symbol 58, offset 4."},
        {"AAAA====", std::nullopt, "Invalid symbol 61, offset 4."},
        {"AAA==", std::nullopt, "Invalid symbol 61, offset 3."},
        {"A===", std::nullopt, "Invalid symbol 61, offset 1."},
        {"AA=A", std::nullopt, "Invalid symbol 61, offset 2."},
        {"AA==AAAA", std::nullopt, "Invalid symbol 61, offset 2."},
        {"QU JD", std::nullopt, "Invalid symbol 32, offset 2."},
        {"QUJD-_==", std::nullopt, "Invalid symbol 45, offset 4."},
    };
    for (const auto& c : cases) {
        auto r = decode_base64_strict(c.in);
        if (c.bytes) {
            ASSERT_TRUE(r) << c.in << ": " << r.error();
            // Built from the iterator range so that zero bytes take part in the comparison.
            EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
}

TEST(SpeechWhisperResponse, StrictReading) {
    // Accepted shapes: an object, or an array giving text, processed_text and segments by
    // position; a segment may likewise be an object or an array of four values. Unknown keys are
    // skipped along with their contents, so the repeated "y" inside "x" passes.
    struct Ok {
        std::string body, text;
        // Absent and null both read as nullopt, while an empty string stays an empty string; the
        // commands rely on that difference when they choose the fallback.
        std::optional<std::string> processed;
        std::size_t segments;
    } good[] = {
        {R"({"text":"a"})", "a", std::nullopt, 0},
        {R"({"text":"a","processed_text":null})", "a", std::nullopt, 0},
        {R"({"text":"a","processed_text":""})", "a", std::string(), 0},
        {R"({"text":"a","language":"en","duration":3.2,"x":{"y":1,"y":2}})", "a", std::nullopt, 0},
        {R"(["s",null,null])", "s", std::nullopt, 0},
        {R"({"text":"a","segments":[{"start":0,"end":1.5,"text":"x","no_speech_prob":0.1,"id":3}]})", "a",
         std::nullopt, 1},
        {R"({"text":"a","segments":[[0,1,"x",0],{"start":1,"end":2,"text":"y","no_speech_prob":1}]})", "a",
         std::nullopt, 2},
        {" \t\r\n{\"text\":\"ws\"}\n ", "ws", std::nullopt, 0},
    };
    for (const auto& c : good) {
        auto r = read_whisper_response(c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->processed_text, c.processed);
        // An absent list counts as zero, so this check does not tell it from an empty one.
        EXPECT_EQ(r->segments ? r->segments->size() : 0u, c.segments) << c.body;
    }
    // Rejected input includes a missing or mistyped text, a segment lacking one of its four
    // fields, an array of the wrong length, a leading byte order mark and anything but whitespace
    // after the value. Repeated keys at the top level fail even when the key is unknown, unlike
    // the nested repeat accepted above.
    const char* bad[] = {
        "",
        "{}",
        R"({"text":null})",
        R"({"text":5})",
        R"({"text":"a","processed_text":5})",
        R"({"text":"a","segments":{}})",
        R"({"text":"a","segments":[{"start":0,"end":1,"text":"x"}]})",
        R"({"text":"a","segments":[{"start":"0","end":1,"text":"x","no_speech_prob":0}]})",
        R"({"text":"a","segments":[{"start":0,"start":0,"end":1,"text":"x","no_speech_prob":0}]})",
        R"({"text":"a","text":"b"})",
        R"({"text":"a","other":1,"other":2})",
        R"(["s",null])",
        R"(["s",null,null,1])",
        R"({"text":"a"} {"text":"b"})",
        R"({"text":"a"}x)",
        "\xEF\xBB\xBF{\"text\":\"a\"}",
        "[\"a\",null,[[0,1,\"x\"]]]",
        "\"text\"",
    };
    for (const char* body : bad) {
        auto r = read_whisper_response(body);
        ASSERT_FALSE(r) << body;
        // Every rejected body gives this same text, so callers cannot tell from it which rule
        // failed.
        EXPECT_EQ(r.error(), "error decoding response body");
    }
}

TEST_F(TranscriptionCommands, TranscribeFileUploadsAndDeletesTheInput) {
    CaptureLog log;
    // WebM bytes still go out as "recording.wav" with the WAV content type.
    std::string webm = std::string("\x1A\x45\xDF\xA3", 4) + "webm-bytes";
    fs::path file = write_file("chunk.webm", webm);
    auto r = run("whisper_transcribe_file", {{"filePath", file.string()}, {"authToken", "tok-1"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"text":"hello world","processed_text":"hello world"})");
    // A successful transcription consumes its input: the file is deleted once the result is in
    // hand.
    EXPECT_FALSE(fs::exists(file));

    auto req = server_.last_request();
    EXPECT_EQ(req.path, "/api/v1/voice/transcribe");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
    // The order of the parts is checked too. prompt and hotwords were not given, so they are left
    // out rather than sent empty.
    EXPECT_EQ(req.part_names(), (std::vector<std::string>{"file", "model", "response_format", "language"}));
    EXPECT_EQ(req.part("file")->filename, "recording.wav");
    EXPECT_EQ(req.part("file")->content_type, "audio/wav");
    EXPECT_EQ(req.part("file")->content, webm);
    // No language argument was passed, so this is the default.
    EXPECT_EQ(req.part("language")->content, "en");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[corvanta::commands::transcription][INFO] [Transcription] Whisper transcribe file: " +
                            file.string() + " (14 bytes)"),
              std::string::npos);
    EXPECT_NE(lines[1].find("[Transcription] Whisper result: 11 chars (processed: 11 chars)"), std::string::npos);

    // The repeat finds the file gone. The request count stays at 1, which shows that reading comes
    // before sending.
    auto again = run("whisper_transcribe_file", {{"filePath", file.string()}, {"authToken", "tok-1"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Failed to read audio file '" + file.string() + "': No such file or directory (os error 2)");
    EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(TranscriptionCommands, FailedUploadKeepsTheFile) {
    fs::path file = write_file("a.wav", "RIFF....");
    // The server's status and body text both end up in the error, so the user sees the service's
    // own reason.
    server_.reply(fakes::reply(401, "invalid token", "text/plain"));
    auto r = run("whisper_transcribe_file", {{"filePath", file.string()}, {"authToken", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Whisper API error (401): invalid token");
    EXPECT_TRUE(fs::exists(file));

    // An HTTP success is not enough to delete the audio: this reply lacks the required text, and
    // the file must survive so that the call can be repeated.
    server_.reply(fakes::reply(200, R"({"processed_text":"no text"})"));
    auto strict = run("whisper_transcribe_file", {{"filePath", file.string()}, {"authToken", "x"}});
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "Failed to parse Whisper response: error decoding response body");
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(TranscriptionCommands, OnlyTheRegularFileThatWasReadIsDeleted) {
    fs::path target = write_file("target.wav", "audio");
    fs::path link = dir_ / "link.wav";
    fs::create_symlink(target, link);
    // The upload follows the link and sends the target's content, but the deletion then touches
    // neither the link nor the target.
    auto r = run("whisper_transcribe_file", {{"filePath", link.string()}, {"authToken", "x"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(server_.last_request().part("file")->content, "audio");

    // A directory cannot be read; nothing is sent.
    std::size_t before = server_.request_count();
    // Opening or reading a directory as a file gives EISDIR, error 21 on Linux; its message is
    // passed on with the path.
    auto d = run("whisper_transcribe_file", {{"filePath", dir_.string()}, {"authToken", "x"}});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "Failed to read audio file '" + dir_.string() + "': Is a directory (os error 21)");
    EXPECT_EQ(server_.request_count(), before);
    EXPECT_TRUE(fs::exists(dir_));

    // Refused without blocking, reading without end, or cutting the path at a NUL (which would
    // upload and then delete "kept.wav"); nothing is sent, nothing is deleted.
    fs::path kept = write_file("kept.wav", "audio");
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.wav").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero.wav");
    struct Case {
        std::string path;
        std::string error;
    };
    // The length 5 covers the NUL and ".txt". The full path, NUL included, must come back in the
    // error text, which is why the expected message is built from c.path.
    const Case cases[] = {
        {(dir_ / "fifo.wav").string(), "not a regular file"},
        {(dir_ / "zero.wav").string(), "not a regular file"},
        {kept.string() + std::string("\0.txt", 5), "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        auto refused = run("whisper_transcribe_file", {{"filePath", c.path}, {"authToken", "x"}});
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error(), "Failed to read audio file '" + c.path + "': " + c.error);
    }
    EXPECT_EQ(server_.request_count(), before);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.wav"));
}

TEST_F(TranscriptionCommands, TokenRules) {
    CaptureLog log;
    fs::path file = write_file("t.wav", "abc");
    // No token anywhere: the file was read and logged, nothing is sent, the file stays.
    auto none = run("whisper_transcribe_file", {{"filePath", file.string()}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No auth_token provided and WHISPER_API_KEY not set");
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(fs::exists(file));
    // One record means the failure came after the read was logged and before any result line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Whisper transcribe file: "), std::string::npos);

    {
        // WHISPER_API_KEY set after start-up is read by the next call; WHISPER_API_URL is not used.
        ScopedEnv key("WHISPER_API_KEY", std::string("env-key"));
        ScopedEnv url("WHISPER_API_URL", std::string("http://127.0.0.1:1/elsewhere"));
        ASSERT_TRUE(run("whisper_transcribe_bytes", {{"audioBase64", "QUJD"}}));
        EXPECT_EQ(server_.last_request().header("Authorization"), "Bearer env-key");
        EXPECT_EQ(server_.last_request().path, "/api/v1/voice/transcribe");
        // A given empty token is used; the variable is not read.
        ASSERT_TRUE(run("whisper_transcribe_bytes", {{"audioBase64", "QUJD"}, {"authToken", ""}}));
        // The blank after "Bearer" may or may not survive the transport, so the header is checked
        // as that word with a total of at most 7 characters.
        EXPECT_EQ(server_.last_request().header("Authorization").substr(0, 6), "Bearer");
        EXPECT_LE(server_.last_request().header("Authorization").size(), 7u);
    }
    {
        // A lone 0xFF byte is not valid UTF-8, and such a value is treated as if the variable were
        // not set.
        ScopedEnv key("WHISPER_API_KEY", std::string("\xFF"));
        auto invalid = run("whisper_transcribe_bytes", {{"audioBase64", "QUJD"}});
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error(), "No auth_token provided and WHISPER_API_KEY not set");
    }
    std::size_t sent = server_.request_count();
    // Line breaks in the token would begin a second header line, so the value is refused before
    // anything is sent.
    auto crlf = run("whisper_transcribe_bytes", {{"audioBase64", "QUJD"}, {"authToken", "a\r\nX-Evil: 1"}});
    ASSERT_FALSE(crlf);
    EXPECT_EQ(crlf.error(), "Whisper request failed: invalid header value");
    EXPECT_EQ(server_.request_count(), sent);
}

TEST_F(TranscriptionCommands, FormFieldsFromTheArguments) {
    // Absent and null language both become "en", while an empty string is sent as given. prompt
    // and hotwords follow a different rule: an empty one is dropped from the form.
    struct Case {
        Json args;
        std::vector<std::string> parts;
        std::string language;
    } cases[] = {
        {{{"audioBase64", ""}}, {"file", "model", "response_format", "language"}, "en"},
        {{{"audioBase64", ""}, {"language", ""}}, {"file", "model", "response_format", "language"}, ""},
        {{{"audioBase64", ""}, {"language", nullptr}, {"prompt", ""}, {"hotwords", ""}},
         {"file", "model", "response_format", "language"},
         "en"},
        {{{"audioBase64", ""}, {"language", "de"}, {"prompt", "Weekly sync"}, {"hotwords", "Kubernetes"}},
         {"file", "model", "response_format", "language", "prompt", "hotwords"},
         "de"},
    };
    // Taken by non-const reference because the token is added to each case's arguments here.
    for (auto& c : cases) {
        c.args["authToken"] = "t";
        auto r = run("whisper_transcribe_bytes", c.args);
        ASSERT_TRUE(r) << r.error();
        auto req = server_.last_request();
        EXPECT_EQ(req.part_names(), c.parts) << c.args.dump();
        EXPECT_EQ(req.part("language")->content, c.language);
        // Empty Base64 is valid input, and the file part is still sent with no content.
        EXPECT_EQ(req.part("file")->content, "");
        EXPECT_EQ(req.part("model")->content, "whisper-1");
        EXPECT_EQ(req.part("response_format")->content, "json");
    }
}

TEST_F(TranscriptionCommands, TranscribeBytesResultsAndErrors) {
    CaptureLog log;
    // processed_text falls back to text when it is absent or null, but an empty string is kept.
    // Extra reply fields such as language and duration do not reach the caller.
    struct Case {
        std::string reply;
        std::string result;
    } cases[] = {
        {R"({"text":"only"})", R"({"text":"only","processed_text":"only"})"},
        {R"({"text":"t","processed_text":null})", R"({"text":"t","processed_text":"t"})"},
        {R"({"text":"t","processed_text":""})", R"({"text":"t","processed_text":""})"},
        {R"(["array form",null,null])", R"({"text":"array form","processed_text":"array form"})"},
        {R"({"text":"x","language":"en","duration":1.5})", R"({"text":"x","processed_text":"x"})"},
    };
    for (const auto& c : cases) {
        server_.reply(fakes::reply(200, c.reply));
        // "AA==" decodes to a single zero byte, which checks that the audio passes through the
        // form without being cut at a NUL.
        auto r = run("whisper_transcribe_bytes", {{"audioBase64", "AA=="}, {"authToken", "t"}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), c.result);
        EXPECT_EQ(server_.last_request().part("file")->content, std::string(1, '\0'));
    }
    EXPECT_TRUE(log.contains("[Transcription] Whisper transcribe: 1 bytes"));

    // The text takes 7 bytes in UTF-8 but has 5 characters, so the logged length must count
    // characters.
    server_.reply(fakes::reply(200, R"({"text":"héllö"})"));
    ASSERT_TRUE(run("whisper_transcribe_bytes", {{"audioBase64", ""}, {"authToken", "t"}}));
    EXPECT_TRUE(log.contains("[Transcription] Whisper transcribe: 0 bytes"));
    EXPECT_TRUE(log.contains("[Transcription] Whisper result: 5 chars (processed: 5 chars)"));

    std::size_t sent = server_.request_count();
    // Decoding comes before the upload, so bad input costs no request.
    auto bad = run("whisper_transcribe_bytes", {{"audioBase64", "AAA"}, {"authToken", "t"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "base64 decode error: Invalid padding");
    EXPECT_EQ(server_.request_count(), sent);

    // 204 is a success status without a body, so the call gets past the status check and fails
    // while reading the reply.
    server_.reply(fakes::reply(204, ""));
    auto empty = run("whisper_transcribe_bytes", {{"audioBase64", ""}, {"authToken", "t"}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Failed to parse Whisper response: error decoding response body");

    // The wrong type is rejected while the arguments are read. No token is given either, yet the
    // error names the argument, so that check comes first.
    auto wrong = run("whisper_transcribe_bytes", {{"audioBase64", 5}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().rfind("invalid args `audioBase64` for command `whisper_transcribe_bytes`", 0), 0u);
}

// Both parts use the same 1000 ms limit, and the error prefix tells which stage it expired in.
TEST_F(TranscriptionCommands, OneTimeoutForTheWholeExchange) {
    auto s = test_settings();
    s.stt_url = server_.url("/api/v1/voice/transcribe");
    s.stt_timeout = 1000ms;
    ScopedSettings short_settings(s);
    fakes::Reply head = fakes::reply(200, R"({"text":"late"})");
    // The head would arrive after 3 s, so the limit runs out while still waiting for the response.
    head.head_delay = 3s;
    server_.reply(head);
    auto r1 = run("whisper_transcribe_bytes", {{"audioBase64", ""}, {"authToken", "t"}});
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().rfind("Whisper request failed: operation timed out", 0), 0u) << r1.error();

    // The head at 300 ms and the body stalled: the one limit runs out while reading the body.
    fakes::Reply body = fakes::reply(200, R"({"text":"a body that stalls"})");
    // 300 ms of the 1000 are spent before the head arrives, leaving about 700 for a body that
    // stalls for 3 s. The status was fine by then, so the failure counts as a reading error.
    body.head_delay = 300ms;
    body.body_stall = 3s;
    server_.reply(body);
    auto r2 = run("whisper_transcribe_bytes", {{"audioBase64", ""}, {"authToken", "t"}});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().rfind("Failed to parse Whisper response: operation timed out", 0), 0u) << r2.error();
}

TEST_F(TranscriptionCommands, NoConfiguredUrl) {
    auto s = test_settings();
    // Token and audio are both valid here, which leaves the empty address as the cause. The error
    // uses the same prefix as a failed request.
    s.stt_url = "";
    ScopedSettings none(s);
    auto r = run("whisper_transcribe_bytes", {{"audioBase64", ""}, {"authToken", "t"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Whisper request failed: no speech-to-text URL configured");
}

TEST_F(TranscriptionCommands, ServiceFlags) {
    // Captures at descriptor level, so lines printed by the background task on another thread are
    // caught too.
    CaptureFd out;
    // Before the first start the model is empty while quality already has its value.
    EXPECT_EQ(run("get_transcription_status", Json::object())->dump(),
              R"({"is_active":false,"language":null,"model":"","quality":"high"})");
    auto started = run("start_transcription", Json::object());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->dump(), R"({"is_active":true,"language":"en-US","model":"whisper-1","quality":"high"})");
    // Starting returns the same JSON that the status command gives afterwards.
    EXPECT_EQ(run("get_transcription_status", Json::object())->dump(), started->dump());
    // The background task prints its line after the start line.
    auto wait_for_lines = [&](std::size_t n) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until;) {
            std::string t = out.text();
            if (static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) >= n) return t;
            std::this_thread::sleep_for(10ms);
        }
        return out.text();
    };
    // Each start prints three lines, two from the command and one from its background task.
    std::string text = wait_for_lines(3);
    EXPECT_EQ(text,
              "[Transcription] Starting transcription service\n"
              "[Transcription] ✅ Service started - Language: en-US, Model: whisper-1\n"
              "[Transcription] Background audio capture started\n");

    ASSERT_TRUE(run("start_transcription", {{"language", "de"}}));
    // Waits for the second start's background line, so it cannot land between the lines printed by
    // the stops that follow.
    wait_for_lines(6);
    EXPECT_EQ(run("get_transcription_status", Json::object())->dump(),
              R"({"is_active":true,"language":"de","model":"whisper-1","quality":"high"})");
    EXPECT_EQ(run("stop_transcription", Json::object())->dump(), "true");
    // Stopping a service that is already stopped succeeds as well and prints its two lines again.
    EXPECT_EQ(run("stop_transcription", Json::object())->dump(), "true");
    // Stopping clears the language but keeps the model from the last start.
    EXPECT_EQ(run("get_transcription_status", Json::object())->dump(),
              R"({"is_active":false,"language":null,"model":"whisper-1","quality":"high"})");
    // An empty language is stored as given; the default applies only when the argument is absent.
    ASSERT_TRUE(run("start_transcription", {{"language", ""}}));
    EXPECT_EQ(run("get_transcription_status", Json::object())->dump(),
              R"({"is_active":true,"language":"","model":"whisper-1","quality":"high"})");
    // Three starts with 3 lines and two stops with 2 lines make 9 + 4 = 13.
    text = wait_for_lines(13);
    // Standard output is put back before the last checks, so their failure messages reach the
    // normal test output.
    out.restore();
    // Searches the text saved above, advancing one byte past the start of each match.
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Background audio capture started"), 3u);
    // The needle spans both lines, so each stop must have printed its pair without another line in
    // between.
    EXPECT_EQ(count("[Transcription] Stopping transcription service\n[Transcription] ✅ Service stopped and cleaned up\n"), 2u);
}
