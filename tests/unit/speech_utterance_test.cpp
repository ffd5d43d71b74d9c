// The push-to-talk transcription: WAV encoding, VadConfig from the environment, the upload as
// the fake speech-to-text server sees it, the lenient reply reading and the events of one
// utterance, time-outs of each phase, and a token that never leaves the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#include "commands/vad_types.hpp"
#include "fakes/stt_server.hpp"
#include "fakes/stt_test_tls.hpp"
#include "speech_support.hpp"

using namespace corvanta;
using namespace std::chrono_literals;
using namespace speech_test;

namespace {

// Reads four bytes in little-endian order, the order of the numbers in a WAV header: A4 02 00 00
// gives 0x2A4, or 676. The top byte is widened to uint32_t before its shift, because a uint8_t
// promotes to int, where a byte from 0x80 up shifted by 24 would not fit. The index is not
// checked, so the caller has to know that at + 3 lies inside the vector.
uint32_t u32_at(const std::vector<uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
// Gives the raw unsigned bits. Callers that read samples cast the result to int16_t, so the bytes
// 00 80 come back as 0x8000 and compare as -32768.
uint16_t u16_at(const std::vector<uint8_t>& b, std::size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Sets the endpoint and the key and leaves the other fields at the defaults of VadConfig; a caller
// that needs another language, prompt or output mode changes it on the returned object. The
// default key is the one that FormAsTheEndpointSeesIt expects in the Authorization header.
VadConfig config_for(const std::string& url, std::string key = "test-token") {
    VadConfig c;
    c.api_url = url;
    c.api_key = std::move(key);
    return c;
}

// A sine within -0.5..0.5 that repeats about every 126 samples. Neighbouring samples mostly
// differ, so shifted, swapped or dropped bytes change the file, which a run of equal samples could
// hide.
std::vector<float> tone(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    return s;
}

}  // namespace

TEST(SpeechWav, HeaderOf320Samples) {
    std::vector<float> samples(320, 0.0f);
    auto wav = encode_wav_pcm16(samples);
    // A 44-byte header and two bytes per sample: 44 + 2 * 320 = 684. It has to be an ASSERT, since
    // the reads below index into the vector without a bounds check.
    ASSERT_EQ(wav.size(), 684u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out the first eight bytes, the tag and this field itself: 684 - 8 =
    // 676.
    EXPECT_EQ(u32_at(wav, 4), 676u);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    // Format tag 1 is PCM, followed by one channel. The byte rate and the frame size below follow
    // from the 16-bit mono samples: 2 bytes per frame, and 16000 * 2 = 32000 bytes per second.
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 1u);
    EXPECT_EQ(u32_at(wav, 24), 16000u);
    EXPECT_EQ(u32_at(wav, 28), 32000u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(u32_at(wav, 40), 640u);
    EXPECT_EQ(encode_wav_pcm16({}).size(), 44u);
}

// Fractions are dropped, not rounded: 0.5 * 32767 = 16383.5 gives 16383, and 0.00003 * 32767,
// about 0.98, gives 0. Values outside -1..1, the infinities included, end at the int16 limits, and
// NaN becomes silence. The table is converted in one call, so the result of case i starts at byte
// 44 + 2 * i.
TEST(SpeechWav, SampleConversion) {
    // Negative samples scale by 32768 and positive ones by 32767 (unlike the recorder's rule).
    struct Case {
        float in;
        int16_t out;
    } cases[] = {{-1.5f, -32768}, {-1.0f, -32768}, {-0.5f, -16384}, {0.0f, 0},
                 {0.5f, 16383},   {1.0f, 32767},   {2.0f, 32767},   {0.00003f, 0},
                 {-0.00003f, 0},  {std::numeric_limits<float>::quiet_NaN(), 0},
                 {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32768}};
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.in);
    auto wav = encode_wav_pcm16(in);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(static_cast<int16_t>(u16_at(wav, 44 + 2 * i)), cases[i].out) << "sample " << cases[i].in;
}

TEST(SpeechWav, ConversionMatchesClampThenScale) {
    // The rule stated plainly: clamp to -1..1 (NaN gives 0), then scale by 32768 below zero and
    // 32767 otherwise, truncating toward zero. Checked at the edges where a faster form of it
    // could round differently, and on a sweep.
    auto reference = [](float x) {
        // NaN is the one value that differs from itself. It has to be caught before the clamp:
        // std::max(-1.0f, NaN) returns its first argument, so NaN would otherwise come out as
        // -32768 instead of 0.
        if (x != x) return int16_t(0);
        x = std::min(1.0f, std::max(-1.0f, x));
        // After the clamp the product lies within -32768..32767, so the cast to int16_t is
        // defined. Negative zero is not below zero and takes the 32767 branch, which still gives
        // 0.
        return static_cast<int16_t>(x * (x < 0.0f ? 32768.0f : 32767.0f));
    };
    std::vector<float> in;
    for (float edge : {1.0f, -1.0f, 0.5f, -0.5f, 0.0f, 1.0f / 32767.0f, -1.0f / 32768.0f, 32767.0f, -32768.0f}) {
        float up = edge, down = edge;
        // The first round adds the edge itself twice, the next three add its nearest float
        // neighbours on both sides. Around 1.0f / 32767.0f, for example, the output changes from 0
        // to 1, so an error in the last bit of a product would show there.
        for (int i = 0; i < 4; ++i) {
            in.push_back(up);
            in.push_back(down);
            up = std::nextafter(up, std::numeric_limits<float>::infinity());
            down = std::nextafter(down, -std::numeric_limits<float>::infinity());
        }
    }
    for (float v : {-0.0f, std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                    std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()})
        in.push_back(v);
    // Runs from about -1.21 to 1.21, past both clamping limits, in steps close to one 16-bit
    // level.
    for (int i = -40000; i <= 40000; ++i) in.push_back(static_cast<float>(i) / 33000.0f);
    auto wav = encode_wav_pcm16(in);
    ASSERT_EQ(wav.size(), 44 + 2 * in.size());
    // ASSERT ends the test at the first wrong sample; with more than 80000 inputs, a systematic
    // error would otherwise flood the output.
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(static_cast<int16_t>(u16_at(wav, 44 + 2 * i)), reference(in[i])) << "sample " << in[i];
}

TEST(SpeechWav, AnyRangeOfTheFileIsWrittenAsInTheWhole) {
    // 1001 samples make a file of 44 + 2002 = 2046 bytes, the end of the last range below. The
    // ranges cut inside the header, across its border with the data (43, 2), and through samples:
    // offset 45 is the high byte of sample 0. The two special samples sit at bytes 50 and 1044, so
    // the range (47, 999), which ends with byte 1045, covers both.
    auto samples = tone(1001);
    samples[3] = std::numeric_limits<float>::quiet_NaN();
    samples[500] = -3.0f;
    const auto whole = encode_wav_pcm16(samples);
    ASSERT_EQ(wav_pcm16_size(samples.size()), whole.size());
    struct Range {
        std::size_t offset, length;
    } ranges[] = {{0, 0},   {0, 1},    {0, 44},   {1, 10},   {43, 1},    {43, 2},   {40, 9},    {44, 1},
                  {45, 1},  {45, 2},   {45, 3},   {46, 64},  {47, 999},  {100, 1},  {2000, 45}, {2045, 1},
                  {2044, 2}, {2043, 3}, {0, 2046}};
    for (const auto& r : ranges) {
        ASSERT_LE(r.offset + r.length, whole.size());
        // The filler makes a byte that write_wav_pcm16 leaves untouched differ from the expected
        // one, unless the file happens to hold 0xAA there.
        std::vector<uint8_t> out(r.length, 0xAA);
        write_wav_pcm16(samples, r.offset, out);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + r.offset))
            << "offset " << r.offset << " length " << r.length;
    }
    // Consecutive pieces of odd sizes, as the client asks for them, give the file.
    std::vector<uint8_t> pieced;
    // The steps run 1, 4, 13, 40, 24, 73 and so on, staying within 1..97, so the loop always
    // advances and pieces start at both even and odd offsets. The increment adds the old step to
    // the position before computing the next one, which keeps the pieces free of gaps and
    // overlaps. The last piece is cut to what is left.
    for (std::size_t at = 0, step = 1; at < whole.size(); at += step, step = step * 3 % 97 + 1) {
        std::vector<uint8_t> out(std::min(step, whole.size() - at));
        write_wav_pcm16(samples, at, out);
        pieced.insert(pieced.end(), out.begin(), out.end());
    }
    EXPECT_EQ(pieced, whole);
}

TEST(SpeechVadConfig, FromEnvironment) {
    auto s = test_settings();
    s.stt_url = "https://stt.example/api/v1/voice/transcribe";
    // Has to be in place before from_env is called, because the URL comes from these settings when
    // the variable is not set or cannot be read as UTF-8.
    ScopedSettings settings(s);
    struct Case {
        std::optional<std::string> url, key;
        std::string want_url, want_key;
    } cases[] = {
        {std::nullopt, std::nullopt, s.stt_url, ""},
        {std::string(""), std::string(""), "", ""},
        {std::string("http://127.0.0.1:9/x"), std::string("k1"), "http://127.0.0.1:9/x", "k1"},
        {std::string("\xFF\xFE"), std::string("\xC3"), s.stt_url, ""},  // not UTF-8: the defaults
    };
    for (const auto& c : cases) {
        ScopedEnv url("WHISPER_API_URL", c.url);
        ScopedEnv key("WHISPER_API_KEY", c.key);
        VadConfig config = VadConfig::from_env();
        EXPECT_EQ(config.api_url, c.want_url);
        EXPECT_EQ(config.api_key, c.want_key);
        EXPECT_EQ(config.language, "en");
        EXPECT_EQ(config.output_mode, "raw");
        EXPECT_EQ(config.whisper_model, "base.en");
        EXPECT_EQ(config.silence_threshold_ms, 0u);
        EXPECT_FALSE(config.use_local);
    }
    // Read once: a later change of the environment does not reach a built config.
    ScopedEnv url("WHISPER_API_URL", std::string("http://first/"));
    VadConfig built = VadConfig::from_env();
    ScopedEnv later("WHISPER_API_URL", std::string("http://second/"));
    EXPECT_EQ(built.api_url, "http://first/");
    VadStatus status;
    EXPECT_FALSE(status.is_running || status.is_speech);
    // The sum lets one comparison cover the three numeric fields of a fresh status.
    EXPECT_EQ(status.current_probability + status.audio_level + status.speech_segments_count, 0.0f);
}

TEST(SpeechUpload, FormAsTheEndpointSeesIt) {
    ScopedSettings settings(test_settings());
    fakes::FakeServer server;
    server.reply(fakes::reply(200, R"({"text":"hi"})"));
    auto samples = tone(1600);

    struct Case {
        std::string language, prompt, hotwords;
        // Compared as an ordered list, so the order of the parts in the form is fixed too: the
        // optional prompt and hotwords follow the four constant parts. A row that lists neither
        // expects them to be absent, not sent with an empty value.
        std::vector<std::string> parts;
    } cases[] = {
        {"en", "", "", {"file", "model", "response_format", "language"}},
        {"", "", "", {"file", "model", "response_format", "language"}},
        {"de", "Weekly sync", "Kubernetes", {"file", "model", "response_format", "language", "prompt", "hotwords"}},
        {"fr", "", "alpha", {"file", "model", "response_format", "language", "hotwords"}},
    };
    for (const auto& c : cases) {
        VadConfig config = config_for(server.url("/api/v1/voice/transcribe"));
        config.language = c.language;
        config.prompt = c.prompt;
        config.hotwords = c.hotwords;
        auto r = send_transcription_request(samples, config);
        ASSERT_TRUE(r) << r.error();
        // One server serves the whole table, so the request has to be fetched after each send; the
        // ASSERT before it makes sure that this round got its answer.
        auto req = server.last_request();
        EXPECT_EQ(req.path, "/api/v1/voice/transcribe");
        EXPECT_EQ(req.part_names(), c.parts);
        EXPECT_EQ(req.header("Authorization"), "Bearer test-token");
        const auto* file = req.part("file");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->filename, "recording.wav");
        EXPECT_EQ(file->content_type, "audio/wav");
        // The upload has to equal the one-shot encoding byte for byte, which ties what the client
        // sends to the format checked by the SpeechWav tests.
        auto wav = encode_wav_pcm16(samples);
        EXPECT_EQ(file->content, std::string(wav.begin(), wav.end()));
        EXPECT_EQ(req.part("model")->content, "whisper-1");
        EXPECT_EQ(req.part("response_format")->content, "json");
        EXPECT_EQ(req.part("language")->content, c.language);
        // The part is looked up only for a row that sends it, as its pointer is used without a
        // null check.
        if (!c.prompt.empty()) {
            EXPECT_EQ(req.part("prompt")->content, c.prompt);
        }
        if (!c.hotwords.empty()) {
            EXPECT_EQ(req.part("hotwords")->content, c.hotwords);
        }
    }
}

TEST(SpeechUpload, LongUtteranceArrivesAsTheWholeFile) {
    // 10 s: the file is written into the upload piece by piece, across many client buffers.
    fakes::FakeServer server;
    server.reply(fakes::reply(200, R"({"text":"hi"})"));
    // At 16000 samples per second this gives a file of 44 + 320000 = 320044 bytes. The NaN and the
    // value above 1 lie deep inside it, so the conversion of special samples is also exercised far
    // from the start of the upload.
    auto samples = tone(160000);
    samples[12345] = std::numeric_limits<float>::quiet_NaN();
    samples[99999] = 7.0f;
    auto r = send_transcription_request(samples, config_for(server.url()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "hi");
    auto req = server.last_request();
    const auto* file = req.part("file");
    ASSERT_NE(file, nullptr);
    auto wav = encode_wav_pcm16(samples);
    EXPECT_EQ(file->content.size(), wav.size());
    // Unlike EXPECT_EQ, a failing EXPECT_TRUE does not print both operands, which would be
    // hundreds of kilobytes of binary data here. The size is compared separately above to give a
    // readable hint.
    EXPECT_TRUE(file->content == std::string(wav.begin(), wav.end()));
    EXPECT_EQ(req.part_names(), (std::vector<std::string>{"file", "model", "response_format", "language"}));
}

TEST(SpeechUpload, EmptyKeyStillSendsTheHeader) {
    fakes::FakeServer server;
    server.reply(fakes::reply(200, R"({"text":"hi"})"));
    auto r = send_transcription_request(tone(320), config_for(server.url(), ""));
    ASSERT_TRUE(r);
    auto req = server.last_request();
    ASSERT_TRUE(req.has_header("Authorization"));
    EXPECT_EQ(req.header("Authorization").substr(0, 6), "Bearer");
    // Seven characters are "Bearer" and one space, so the check accepts the header whether or not
    // the trailing space survives the transport.
    EXPECT_LE(req.header("Authorization").size(), 7u);
}

TEST(SpeechUpload, LenientReading) {
    struct Case {
        std::string body;
        std::string text, processed;
    } cases[] = {
        {R"({"text":"hello"})", "hello", "hello"},
        {R"({"text":"raw","processed_text":"Polished."})", "raw", "Polished."},
        {R"({"text":"raw","processed_text":null})", "raw", "raw"},
        {R"({"text":"raw","processed_text":5})", "raw", "raw"},
        {R"({"text":"raw","processed_text":""})", "raw", ""},
        {R"(["text","x"])", "", ""},
        {R"("just a string")", "", ""},
        {R"({"other":1})", "", ""},
        {R"({"text":7,"processed_text":"p"})", "", "p"},
        {R"({"text":"a","text":"b"})", "b", "b"},
        {" {\"text\":\"ws\"} \r\n", "ws", "ws"},
    };
    // The two fields are read independently. A text of the wrong type does not spoil a good
    // processed_text, while a processed_text that is missing, null or not a string falls back to
    // text. Of duplicate keys the last one counts, and JSON that is not an object is still a
    // success, with no text in it.
    for (const auto& c : cases) {
        auto r = read_transcription_leniently(c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->text, c.text) << c.body;
        EXPECT_EQ(r->processed_text, c.processed) << c.body;
    }
    // Leniency covers the shape of the reply, not its syntax: trailing characters, a byte order
    // mark and bytes that are not UTF-8 make the reading fail.
    for (std::string bad : {"", "not json", "{\"text\":\"a\"} x", "\xEF\xBB\xBF{\"text\":\"a\"}", "{\"text\":\"\xFF\"}"})
        EXPECT_FALSE(read_transcription_leniently(bad)) << bad;
}

TEST(SpeechUpload, FailureMessages) {
    ScopedSettings settings(test_settings());
    fakes::FakeServer server;
    struct Case {
        fakes::Reply reply;
        std::string message;
    } cases[] = {
        {fakes::reply(401, "invalid token", "text/plain"), "Whisper API error (401): invalid token"},
        {fakes::reply(500, "", "text/plain"), "Whisper API error (500): "},
        {fakes::reply(503, "caf\xE9", "text/plain; charset=iso-8859-1"), "Whisper API error (503): caf\xC3\xA9"},
        {fakes::reply(502, "bad \xFF byte", "text/plain"), "Whisper API error (502): bad \xEF\xBF\xBD byte"},
        {fakes::reply(204, ""), "Failed to parse Whisper response: error decoding response body"},
        {fakes::reply(200, "<html>"), "Failed to parse Whisper response: error decoding response body"},
    };
    // A status outside the success range puts the code and the body into the message, with the
    // body converted to UTF-8: E9 declared as iso-8859-1 becomes C3 A9, and FF without a charset
    // becomes the replacement character EF BF BD. The 204 counts as success, so it fails later,
    // when its body is read as JSON, just as the HTML page does.
    for (const auto& c : cases) {
        server.reply(c.reply);
        auto r = send_transcription_request(tone(320), config_for(server.url()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(SpeechUpload, RequestFailures) {
    ScopedSettings settings(test_settings());
    fakes::FakeServer server;
    auto no_url = send_transcription_request(tone(320), config_for(""));
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error(), "Whisper request failed: no speech-to-text URL configured");

    // A line break inside the key would end the Authorization header and start another one. The
    // key is refused while the request is being built, and the count of zero below shows that
    // neither this call nor the one without a URL reached the server.
    auto bad_key = send_transcription_request(tone(320), config_for(server.url(), "tok\r\nX-Evil: 1"));
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error(), "Whisper request failed: invalid header value");
    EXPECT_EQ(server.request_count(), 0u);

    // The rest of the message depends on the system and the HTTP client, so only the prefix is
    // compared; rfind with position 0 can match nowhere but at the start.
    auto refused =
        send_transcription_request(tone(320), config_for("http://127.0.0.1:" + std::to_string(fakes::closed_port())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Whisper request failed: ", 0), 0u) << refused.error();

    auto file_url = send_transcription_request(tone(320), config_for("file:///etc/hostname"));
    ASSERT_FALSE(file_url);
    EXPECT_EQ(file_url.error().rfind("Whisper request failed: ", 0), 0u);

    // A redirect is not followed: the token stays with the configured endpoint.
    fakes::FakeServer elsewhere;
    // The 302 is reported in the same form as a 401 or 500, with its own body as the detail. The
    // second server counts its requests, so a client that followed the Location header would be
    // noticed.
    fakes::Reply redirect = fakes::reply(302, "see elsewhere", "text/plain");
    redirect.headers.push_back({"Location", elsewhere.url("/steal")});
    server.reply(redirect);
    auto moved = send_transcription_request(tone(320), config_for(server.url()));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Whisper API error (302): see elsewhere");
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(SpeechUpload, TimeoutOfEachPhase) {
    auto s = test_settings();
    // The limit that the delays below are measured against: 3 s is well beyond it, while 400 ms
    // and 600 ms leave room for a slow machine. The prefix of the error tells which phase ran out
    // of time, "Whisper request failed" for the head and "Failed to parse Whisper response" for
    // the body.
    s.stt_timeout = 1000ms;
    ScopedSettings settings(s);
    fakes::FakeServer server;

    fakes::Reply slow_head = fakes::reply(200, R"({"text":"late"})");
    slow_head.head_delay = 3s;
    server.reply(slow_head);
    auto head = send_transcription_request(tone(320), config_for(server.url()));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().rfind("Whisper request failed: operation timed out", 0), 0u) << head.error();

    // The head arrives after 400 ms, then the body stalls beyond its own limit.
    fakes::Reply slow_body = fakes::reply(200, R"({"text":"a body that stalls half way"})");
    slow_body.head_delay = 400ms;
    slow_body.body_stall = 3s;
    server.reply(slow_body);
    auto body = send_transcription_request(tone(320), config_for(server.url()));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().rfind("Failed to parse Whisper response: operation timed out", 0), 0u) << body.error();

    // Head at 600 ms and the body 600 ms later: each phase within its limit, the sum beyond it.
    fakes::Reply both = fakes::reply(200, R"({"text":"in time"})");
    both.head_delay = 600ms;
    both.body_stall = 600ms;
    server.reply(both);
    auto ok = send_transcription_request(tone(320), config_for(server.url()));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->text, "in time");

    fakes::SilentServer silent;
    auto none = send_transcription_request(tone(320), config_for(silent.url()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("Whisper request failed: ", 0), 0u);
}

TEST(SpeechUpload, HttpsWithTheTestAuthority) {
    // Declared before the server, which receives its address, and therefore destroyed after it.
    fakes::TestTls tls;
    fakes::FakeServer server(&tls);
    server.reply(fakes::reply(200, R"({"text":"secure"})"));
    auto s = test_settings();
    // The client has to be told to accept this authority through the settings, and before the
    // request is sent.
    s.ca_file = tls.ca_file();
    ScopedSettings settings(s);
    auto r = send_transcription_request(tone(320), config_for(server.url("/api/v1/voice/transcribe")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "secure");
    EXPECT_EQ(server.last_request().part_names().size(), 4u);
}

TEST(SpeechUtterance, EventsAndOutputModes) {
    ScopedSettings settings(test_settings());
    fakes::FakeServer server;
    server.reply(fakes::reply(200, R"({"text":"raw words","processed_text":"Polished words."})"));
    struct Case {
        std::string mode;
        std::string output;
    } cases[] = {{"polished", "Polished words."}, {"raw", "raw words"}, {"", "raw words"}, {"Polished", "raw words"}};
    for (const auto& c : cases) {
        auto sink = std::make_shared<RecordingSink>();
        auto app = speech_test::make_app(sink);
        VadConfig config = config_for(server.url());
        config.output_mode = c.mode;
        // Runs on the calling thread, so the events can be read right after it without waiting.
        // The timestamp goes into the first event and the duration into the second, both
        // unchanged; 200 ms fits the 3200 samples.
        transcribe_utterance(*app, tone(3200), config, 1700000000123ull, 200);
        auto events = sink->events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].name, "vad:transcribing");
        EXPECT_EQ(events[0].payload().dump(), R"({"timestamp":1700000000123})");
        EXPECT_EQ(events[1].name, "vad:transcription-result");
        // Comparing whole dumps also catches a field that is added or missing. Both texts are
        // present in each mode; only output depends on it.
        Json want = Json::object();
        want["text"] = "raw words";
        want["processed_text"] = "Polished words.";
        want["output"] = c.output;
        want["duration_ms"] = 200;
        EXPECT_EQ(events[1].payload().dump(), want.dump()) << c.mode;
    }
}

TEST(SpeechUtterance, LogsCharactersNotBytes) {
    ScopedSettings settings(test_settings());
    CaptureLog log;
    fakes::FakeServer server;
    // The word has five characters but seven bytes in UTF-8, as é and ö take two each, so a count
    // of bytes would log 7.
    server.reply(fakes::reply(200, R"({"text":"héllö"})"));
    auto sink = std::make_shared<RecordingSink>();
    auto app = speech_test::make_app(sink);
    transcribe_utterance(*app, tone(320), config_for(server.url()), 1, 2);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[corvanta::commands::vad_native][INFO] [VadNative] Transcription: 5 chars"),
              std::string::npos)
        << lines[0];
}

TEST(SpeechUtterance, FailureGivesTheErrorEventAndAnErrorRecord) {
    ScopedSettings settings(test_settings());
    CaptureLog log;
    fakes::FakeServer server;
    server.reply(fakes::reply(401, "invalid token", "text/plain"));
    auto sink = std::make_shared<RecordingSink>();
    auto app = speech_test::make_app(sink);
    transcribe_utterance(*app, tone(320), config_for(server.url()), 5, 6);
    auto events = sink->events();
    // The transcribing event is sent before the outcome is known, so a failure also gives two
    // events. The same message then appears in the error event and in the single log record.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "vad:transcription-error");
    EXPECT_EQ(events[1].payload().dump(), R"({"error":"Whisper API error (401): invalid token"})");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("[ERROR] [VadNative] Whisper error: Whisper API error (401): invalid token"),
              std::string::npos);
}

TEST(SpeechUtterance, DetachedThreadsReportEachUtterance) {
    ScopedSettings settings(test_settings());
    fakes::FakeServer server;
    // Answers with the size of the file it received, which lets a result be traced back to its
    // utterance: i * 160 samples give 44 + 320 * i bytes, so 364 for the first and 1324 for the
    // fourth.
    server.script([](const fakes::RecordedRequest& req) {
        const auto* file = req.part("file");
        return fakes::reply(200, Json{{"text", std::to_string(file->content.size())}}.dump());
    });
    auto sink = std::make_shared<RecordingSink>();
    auto app = speech_test::make_app(sink);
    for (std::size_t i = 1; i <= 4; ++i) start_utterance_transcription(*app, config_for(server.url()), tone(i * 160), i, i);
    // Each utterance gives two events, one at its start and one with its outcome. The threads may
    // finish in any order, so the checks below pair the text with duration_ms, which was set to i,
    // instead of relying on positions.
    ASSERT_TRUE(sink->wait_for_count(8));
    std::set<std::string> texts;
    std::size_t transcribing = 0;
    for (const auto& e : sink->events()) {
        if (e.name == "vad:transcribing") ++transcribing;
        if (e.name == "vad:transcription-result") {
            texts.insert(e.payload()["text"].get<std::string>());
            EXPECT_EQ(std::stoul(e.payload()["text"].get<std::string>()), 44 + 2 * 160 * e.payload()["duration_ms"].get<std::size_t>());
        }
    }
    EXPECT_EQ(transcribing, 4u);
    EXPECT_EQ(texts.size(), 4u);
}

// Uploads of utterances one after another reuse a ready thread; a burst still uploads at once:
// the server answers each request only once all of the burst are in flight ("together"), or
// after its deadline ("alone"), so serial uploads would show.
TEST(SpeechUtterance, UploadsOneAfterAnotherAndUploadsAtOnce) {
    ScopedSettings settings(test_settings());
    fakes::FakeServer server;
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t in_flight = 0;
    std::size_t burst = 1;  // how many requests must be in flight before any is answered
    server.script([&](const fakes::RecordedRequest&) {
        // wait_for gives up the lock while it sleeps, so the handlers of other requests can get in
        // and count themselves. In a burst of three the first two wait, and the third raises
        // in_flight to 3 and wakes them. The return value is the condition itself, false if the 30
        // s pass first.
        std::unique_lock lock(mutex);
        ++in_flight;
        arrived.notify_all();
        bool together = arrived.wait_for(lock, 30s, [&] { return in_flight >= burst; });
        return fakes::reply(200, Json{{"text", together ? "together" : "alone"}}.dump());
    });
    auto sink = std::make_shared<RecordingSink>();
    auto app = speech_test::make_app(sink);
    // The sink is not cleared between rounds, so the expected count accumulates: 2, 4, 6, 12, 14
    // and 22.
    std::size_t events = 0;
    auto results = [&] {
        std::vector<std::string> texts;
        for (const auto& e : sink->events())
            if (e.name == "vad:transcription-result") texts.push_back(e.payload()["text"].get<std::string>());
        return texts;
    };
    struct Round {
        const char* label;
        std::size_t utterances;  // started together
    } rounds[] = {{"one", 1}, {"one again", 1}, {"one more", 1}, {"a burst of three", 3}, {"one after the burst", 1},
                  {"a burst of four", 4}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.label);
        {
            // Reset before the uploads of this round start. The previous round has already
            // delivered its events, so its requests no longer depend on the old numbers; the lock
            // is needed because the handlers run on other threads.
            std::lock_guard lock(mutex);
            in_flight = 0;
            burst = r.utterances;
        }
        for (std::size_t i = 0; i < r.utterances; ++i)
            start_utterance_transcription(*app, config_for(server.url()), tone(160), i, i);
        events += 2 * r.utterances;
        ASSERT_TRUE(sink->wait_for_count(events, 60s));
    }
    auto texts = results();
    // 1 + 1 + 1 + 3 + 1 + 4 utterances. A failed upload would satisfy the wait with its error
    // event but leave a result missing here.
    EXPECT_EQ(texts.size(), 11u);
    for (const auto& t : texts) EXPECT_EQ(t, "together");
}

TEST(SpeechUtterance, TokenNeverLeavesTheRequest) {
    const std::string token = "sk-MARKER-utterance-7c1d";
    ScopedSettings settings(test_settings());
    CaptureLog log;
    fakes::FakeServer server;
    // A hostile endpoint that echoes the token back.
    server.script([](const fakes::RecordedRequest& req) {
        // The echoed header becomes part of the error message, which travels to both the event and
        // the log, so the token has to be removed on that way.
        return fakes::reply(401, "bad token " + req.header("Authorization"), "text/plain");
    });
    auto sink = std::make_shared<RecordingSink>();
    auto app = speech_test::make_app(sink);
    // Catches output written straight to the descriptors, past the logger. Both are restored
    // before the first check.
    speech_test::CaptureFd out(STDOUT_FILENO);
    speech_test::CaptureFd errs(STDERR_FILENO);
    transcribe_utterance(*app, tone(320), config_for(server.url(), token), 1, 1);
    out.restore();
    errs.restore();
    // Shows that the token really was sent and echoed; without this the searches below could
    // succeed for the wrong reason. The "[redacted]" check likewise shows that the message arrived
    // with the token replaced, not that it was dropped.
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer " + token);
    EXPECT_EQ(sink->raw().find(token), std::string::npos) << sink->raw();
    EXPECT_NE(sink->raw().find("[redacted]"), std::string::npos);
    EXPECT_EQ(log.file_text().find(token), std::string::npos);
    for (const auto& l : log.lines()) EXPECT_EQ(l.find(token), std::string::npos);
    EXPECT_EQ(out.text().find(token), std::string::npos);
    EXPECT_EQ(errs.text().find(token), std::string::npos);
}
