// The meeting audio commands against the fake speech-to-text endpoint (form, prompt and hot
// words, token rules, strict `text`, printed lines, parallel chunks), and one marker key run
// through every network command, searched for in every output.
#include <gtest/gtest.h>

#include <thread>

#include "commands/meeting_transcription.hpp"
#include "commands/screenshot_analysis.hpp"
#include "commands/transcription.hpp"
#include "commands/vad_types.hpp"
#include "fakes/chat_fake.hpp"
#include "fakes/stt_server.hpp"
#include "speech_support.hpp"

using namespace corvanta;
using namespace std::chrono_literals;
using namespace speech_test;

namespace {

// Puts the fake server's address into the settings as the speech-to-text URL and gives the server
// a standing success reply, so a test that sets no reply of its own gets "hello".
class MeetingAudio : public speech_test::FakeServerTest {
protected:
    MeetingAudio()
        : FakeServerTest([](auto& s, auto& server) { s.stt_url = server.url("/api/v1/voice/transcribe"); }) {
        // The two texts differ in case and punctuation, so a result of "hello" shows that `text`
        // is used and `processed_text` is not.
        server_.reply(fakes::reply(200, R"({"text":"hello","processed_text":"Hello."})"));
    }
    Expected<Json> run(const std::string& name, const Json& args) {
        return call_command(meeting_transcription_commands(), *app_, name, args);
    }
    // The arguments come by value, so filling in defaults leaves the caller's object alone. Only a
    // missing key is filled in: an empty array given by a test goes through as it is.
    Expected<Json> transcribe(Json args) {
        if (!args.contains("audioBlob")) args["audioBlob"] = {1, 2, 3};
        if (!args.contains("chunkId")) args["chunkId"] = "chunk-7";
        return run("meeting_transcribe_audio", args);
    }

    // Unset for the length of a test, so a key from the machine's environment cannot stand in for
    // a missing authToken. A test that needs one sets it in an inner scope.
    ScopedEnv key_{"WHISPER_API_KEY", std::nullopt};
    ScopedEnv url_{"WHISPER_API_URL", std::nullopt};
};

}  // namespace

// Hot words are sent twice: as their own part and joined to the prompt with one space, so "Weekly
// sync" and "Kubernetes" give "Weekly sync Kubernetes". Empty hot words or an empty prompt drop
// the part, and a null prompt counts as absent. Language differs: left out it becomes "en", but an
// empty one is still sent as an empty part.
TEST_F(MeetingAudio, FormWithPromptAndHotwords) {
    struct Case {
        Json args;
        std::vector<std::string> parts;
        std::string hotwords, prompt, language;
    } cases[] = {
        {{{"hotwords", "alpha beta"}}, {"file", "model", "response_format", "language", "hotwords", "prompt"},
         "alpha beta", "alpha beta", "en"},
        {{{"prompt", "Weekly sync"}, {"hotwords", "Kubernetes"}},
         {"file", "model", "response_format", "language", "hotwords", "prompt"}, "Kubernetes",
         "Weekly sync Kubernetes", "en"},
        {{{"prompt", "Weekly sync"}, {"hotwords", ""}}, {"file", "model", "response_format", "language", "prompt"}, "",
         "Weekly sync", "en"},
        {{{"prompt", ""}, {"language", ""}}, {"file", "model", "response_format", "language"}, "", "", ""},
        {{{"language", "de"}, {"prompt", nullptr}}, {"file", "model", "response_format", "language"}, "", "", "de"},
    };
    for (auto& c : cases) {
        c.args["authToken"] = "tok";
        auto r = transcribe(c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), "\"hello\"");
        auto req = server_.last_request();
        EXPECT_EQ(req.path, "/api/v1/voice/transcribe");
        EXPECT_EQ(req.part_names(), c.parts) << c.args.dump();
        EXPECT_EQ(req.part("file")->filename, "chunk-7.webm");
        EXPECT_EQ(req.part("file")->content_type, "audio/webm");
        EXPECT_EQ(req.part("file")->content, "\x01\x02\x03");
        EXPECT_EQ(req.part("model")->content, "whisper-1");
        EXPECT_EQ(req.part("response_format")->content, "json");
        EXPECT_EQ(req.part("language")->content, c.language);
        if (!c.hotwords.empty()) {
            EXPECT_EQ(req.part("hotwords")->content, c.hotwords);
        }
        if (!c.prompt.empty()) {
            EXPECT_EQ(req.part("prompt")->content, c.prompt);
        }
        EXPECT_EQ(req.header("Authorization"), "Bearer tok");
    }
    // An empty chunk uploads an empty file part.
    ASSERT_TRUE(transcribe({{"audioBlob", Json::array()}, {"authToken", "t"}}));
    EXPECT_EQ(server_.last_request().part("file")->content, "");
}

// The chunk id becomes part of the file name in a part header. This one holds a closing quote, a
// line break, a second Content-Type and a blank line, which, copied unchanged, would replace the
// type and start the content early.
TEST_F(MeetingAudio, ChunkIdCannotAddPartHeaders) {
    ASSERT_TRUE(transcribe({{"chunkId", "a\"b\r\nContent-Type: text/html\r\n\r\nx"}, {"authToken", "t"}}));
    auto req = server_.last_request();
    EXPECT_EQ(req.part_names(), (std::vector<std::string>{"file", "model", "response_format", "language"}));
    EXPECT_EQ(req.part("file")->content_type, "audio/webm");
    EXPECT_EQ(req.part("file")->content, "\x01\x02\x03");
    EXPECT_EQ(req.part("file")->filename.find('\n'), std::string::npos);
}

// A given authToken comes first, then WHISPER_API_KEY; with neither, the command fails before
// sending anything.
TEST_F(MeetingAudio, TokenRules) {
    {
        ScopedEnv key("WHISPER_API_KEY", std::string("env-key"));
        ASSERT_TRUE(transcribe(Json::object()));
        EXPECT_EQ(server_.last_request().header("Authorization"), "Bearer env-key");
        // An empty authToken still counts as given: the variable holds "env-key" here, yet no key
        // is sent.
        ASSERT_TRUE(transcribe({{"authToken", ""}}));
        EXPECT_EQ(server_.last_request().header("Authorization").substr(0, 6), "Bearer");
        // "Bearer " with its trailing space is seven characters, without it six; either is
        // accepted, so the check does not hang on whether the space is kept on the way.
        EXPECT_LE(server_.last_request().header("Authorization").size(), 7u);
    }
    std::size_t sent = server_.request_count();
    CaptureFd out;
    auto none = transcribe(Json::object());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No auth_token provided and WHISPER_API_KEY not set");
    {
        // 0xC3 opens a two-byte UTF-8 sequence that never continues, so the value is not valid
        // text and is treated like an unset variable.
        ScopedEnv bad("WHISPER_API_KEY", std::string("\xC3"));
        EXPECT_EQ(transcribe(Json::object()).error(), "No auth_token provided and WHISPER_API_KEY not set");
    }
    // A line break in the token would begin a new header line. The error is worded as a failed
    // request, but the unchanged request count shows that the token is refused before sending.
    auto crlf = transcribe({{"authToken", "t\r\nX-Evil: 1"}});
    ASSERT_FALSE(crlf);
    EXPECT_EQ(crlf.error(), "Whisper request failed: invalid header value");
    out.restore();
    EXPECT_EQ(server_.request_count(), sent);
    // The first line is printed before any failure; the completion line only on success.
    EXPECT_EQ(out.text(),
              "meeting:transcribe-audio called for chunk: chunk-7 (3 bytes)\n"
              "meeting:transcribe-audio called for chunk: chunk-7 (3 bytes)\n"
              "meeting:transcribe-audio called for chunk: chunk-7 (3 bytes)\n");
}

// Success needs one object with exactly one string `text`; further fields are allowed, and an
// empty text is a valid result. The malformed 200 replies all give the same parse error, while the
// 401 gives its code and body. The NUL case passes its length, 12 + 1 + 7 = 20 bytes, because a
// string built from the literal alone would stop at the NUL.
TEST_F(MeetingAudio, RepliesAndPrintedLines) {
    struct Case {
        fakes::Reply reply;
        std::string outcome;
        bool ok;
    } cases[] = {
        {fakes::reply(200, R"({"text":"hello","processed_text":"Hello.","segments":[]})"), "hello", true},
        {fakes::reply(200, R"({"text":""})"), "", true},
        {fakes::reply(401, "invalid token", "text/plain"), "Whisper API error (401): invalid token", false},
        {fakes::reply(200, R"({"processed_text":"x"})"), "Failed to parse Whisper response: error decoding response body", false},
        {fakes::reply(200, R"({"text":"a","text":"b"})"), "Failed to parse Whisper response: error decoding response body", false},
        {fakes::reply(200, R"({"text":"a"} trailing)"), "Failed to parse Whisper response: error decoding response body", false},
        {fakes::reply(200, R"(["a"])"), "Failed to parse Whisper response: error decoding response body", false},
        {fakes::reply(200, R"({"text":5})"), "Failed to parse Whisper response: error decoding response body", false},
        // A NUL byte does not end the reply: what follows it is trailing data.
        {fakes::reply(200, std::string("{\"text\":\"a\"}\0{\"x\":1}", 20)),
         "Failed to parse Whisper response: error decoding response body", false},
    };
    for (const auto& c : cases) {
        server_.reply(c.reply);
        auto r = transcribe({{"authToken", "t"}});
        if (c.ok) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, Json(c.outcome));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.outcome);
        }
    }
    // "héllo" has five letters but six bytes, as é takes two in UTF-8; the printed "6 chars" is
    // thus a count of bytes.
    server_.reply(fakes::reply(200, R"({"text":"héllo"})"));
    CaptureFd out;
    ASSERT_TRUE(transcribe({{"authToken", "t"}, {"chunkId", "c1"}, {"audioBlob", {9}}}));
    ASSERT_TRUE(run("meeting_process_realtime_audio", {{"audioData", {1, 2, 3}}}));
    out.restore();
    EXPECT_EQ(out.text(),
              "meeting:transcribe-audio called for chunk: c1 (1 bytes)\n"
              "meeting:transcribe-audio completed for chunk: c1 (6 chars)\n"
              "meeting:process-realtime-audio called with 3 bytes\n"
              "Real-time audio processed for immediate insights\n");
    EXPECT_EQ(run("meeting_process_realtime_audio", {{"audioData", Json::array()}})->dump(),
              R"({"insights":[],"success":true})");
    EXPECT_FALSE(run("meeting_process_realtime_audio", {{"audioData", {1.5}}}));
    // Goes through run() because transcribe() would fill in the chunk id whose absence is tested.
    EXPECT_FALSE(run("meeting_transcribe_audio", {{"audioBlob", {1}}}));
}

TEST_F(MeetingAudio, TimeoutAndNoUrl) {
    auto s = test_settings();
    s.stt_url = server_.url("/api/v1/voice/transcribe");
    s.stt_timeout = 400ms;
    {
        ScopedSettings short_limit(s);
        fakes::Reply slow = fakes::reply(200, R"({"text":"late"})");
        slow.head_delay = 3s;
        server_.reply(slow);
        auto r = transcribe({{"authToken", "t"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Whisper request failed: operation timed out", 0), 0u) << r.error();
    }
    s.stt_url = "";
    ScopedSettings none(s);
    EXPECT_EQ(transcribe({{"authToken", "t"}}).error(), "Whisper request failed: no speech-to-text URL configured");
}

TEST_F(MeetingAudio, ParallelChunksEachGetTheirOwnText) {
    // Each reply carries the file name of its own request, so a text handed to the wrong caller
    // shows up as a wrong number. The pause makes it likely that the eight calls overlap.
    server_.script([](const fakes::RecordedRequest& req) {
        std::this_thread::sleep_for(20ms);
        return fakes::reply(200, Json{{"text", req.part("file")->filename}}.dump());
    });
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes only its own element and nothing moves, so
    // no lock is needed, and the elements are read after the joins.
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto r = transcribe({{"chunkId", "chunk-" + std::to_string(i)}, {"authToken", "t"}});
            results[i] = r ? r->get<std::string>() : r.error();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], "chunk-" + std::to_string(i) + ".webm");
}

// Every network command with one marker key, against endpoints that echo the Authorization
// header back: the key must not appear in any log record, log file, event, line of output or
// error text.
TEST(SecretMarker, NeverInAnyOutput) {
    const std::string marker = "sk-MARKER-5f3a9c-SECRET";
    fakes::FakeServer echo;
    echo.script([](const fakes::RecordedRequest& req) {
        // The header once as it came and once as a JSON encoder may write it (\u002d for '-').
        std::string header = req.header("Authorization");
        std::string escaped;
        // Escaped this way, the marker no longer contains its plain hyphens, and a search for the
        // whole marker would miss it. That is why the checks below look for the bare word MARKER.
        for (char c : header) escaped += c == '-' ? std::string("\\u002d") : std::string(1, c);
        return fakes::reply(401, "{\"error\":\"bad key: " + header + "\",\"echo\":\"" + escaped + "\"}");
    });
    auto s = test_settings();
    s.stt_url = echo.url("/api/v1/voice/transcribe");
    s.chat_base_url = echo.url("");
    ScopedSettings settings(s);
    ScopedEnv openai("OPENAI_API_KEY", marker);
    ScopedEnv corvanta_key("CORVANTA_OPENAI_KEY", marker);
    ScopedEnv whisper("WHISPER_API_KEY", marker);

    auto sink = std::make_shared<RecordingSink>();
    auto app = speech_test::make_app(sink);
    app->manage(std::make_shared<TranscriptionState>());
    CaptureLog log;
    CaptureFd out(STDOUT_FILENO);
    CaptureFd errs(STDERR_FILENO);
    char dir[] = "/tmp/speech-marker-XXXXXX";
    std::string file = std::string(mkdtemp(dir)) + "/a.wav";
    std::ofstream(file) << "audio";

    std::vector<std::string> errors;
    // ASSERT_FALSE returns from this lambda only. A command that succeeds by mistake adds no
    // error, and the count of errors below then falls short.
    auto collect = [&](Expected<Json> r) {
        ASSERT_FALSE(r);
        errors.push_back(r.error());
    };
    collect(call_command(screenshot_analysis_commands(), *app, "summarize_transcript", {{"transcript", "t"}}));
    collect(call_command(screenshot_analysis_commands(), *app, "analyze_screenshot", {{"imageData", {1, 2}}}));
    collect(call_command(meeting_transcription_commands(), *app, "meeting_transcribe_audio",
                 {{"audioBlob", {1}}, {"chunkId", "c"}}));
    collect(call_command(transcription_commands(), *app, "whisper_transcribe_bytes", {{"audioBase64", "QUJD"}}));
    collect(call_command(transcription_commands(), *app, "whisper_transcribe_file", {{"filePath", file}, {"authToken", marker}}));
    VadConfig config;
    config.api_url = s.stt_url;
    config.api_key = marker;
    // Its outcome is not collected: this call adds a request but no error text, and what it
    // reports is searched for in the sink, the logs and the output.
    transcribe_utterance(*app, std::vector<float>(320, 0.1f), config, 1, 1);
    // And a refused key with a line break in it.
    collect(call_command(meeting_transcription_commands(), *app, "meeting_transcribe_audio",
                 {{"audioBlob", {1}}, {"chunkId", "c"}, {"authToken", marker + "\r\n"}}));
    out.restore();
    errs.restore();
    std::filesystem::remove_all(dir);

    // Five collected commands and the utterance make six; the key with the line break is refused
    // without a request.
    EXPECT_EQ(echo.request_count(), 6u);
    // Proves that the marker was really sent and so echoed; without this the searches below could
    // pass because there was nothing to find.
    for (const auto& r : echo.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + marker);
    for (const auto& e : errors) {
        EXPECT_EQ(e.find(marker), std::string::npos) << e;
        EXPECT_EQ(e.find("MARKER"), std::string::npos) << e;
    }
    // Again six, but counted differently: the five answered with 401 and the one with the line
    // break.
    EXPECT_EQ(errors.size(), 6u);
    EXPECT_EQ(sink->raw().find("MARKER"), std::string::npos) << sink->raw();
    EXPECT_EQ(log.file_text().find("MARKER"), std::string::npos) << log.file_text();
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("MARKER"), std::string::npos) << l;
    EXPECT_EQ(out.text().find("MARKER"), std::string::npos) << out.text();
    EXPECT_EQ(errs.text().find("MARKER"), std::string::npos) << errs.text();
    // The error texts still say what failed.
    EXPECT_EQ(errors[0], R"(OpenAI API error: {"error":"bad key: Bearer [redacted]","echo":"Bearer [redacted]"})");
    EXPECT_EQ(errors[2],
              R"(Whisper API error (401): {"error":"bad key: Bearer [redacted]","echo":"Bearer [redacted]"})");
}
