// The HTTP layer against loopback fakes: the multipart form on the wire, refused header values,
// protocols, redirects, time-outs of each phase, the body cap, TLS trust, and the text helpers.
#include <gtest/gtest.h>

#include "fakes/stt_server.hpp"
#include "fakes/stt_test_tls.hpp"
#include "net/http.hpp"
#include "net/text.hpp"
#include "speech_support.hpp"

using namespace corvanta;
using namespace std::chrono_literals;
using namespace speech_test;

namespace {

// The NetHttp tests send real requests through net::fetch or net::stream to fakes on the loopback
// interface and check both ends: what the client reports and what the server recorded. The helpers
// here build a request, and a test then sets its time-outs, redirect mode or body cap before
// sending. A fetch gives either a response or a failure with a stage and a description. Once the
// head has been accepted, trouble with the body shows up as body_error inside the response, not as
// a failure. The NetText tests call the text helpers directly, without a server.
net::Request post_form(const std::string& url, std::span<const uint8_t> bytes) {
    net::Request r;
    r.method = net::Method::Post;
    r.url = url;
    r.headers.push_back({"Authorization", "Bearer tok"});
    // The part is made from a span, so the callers keep their vector alive until fetch has
    // returned.
    r.form.push_back(net::FormPart::file_part("file", bytes, "recording.wav", "audio/wav"));
    r.form.push_back(net::FormPart::text_part("model", "whisper-1"));
    // An empty value must still travel as a part of its own. The wire test expects four part names
    // and empty content for this one.
    r.form.push_back(net::FormPart::text_part("language", ""));
    r.form.push_back(net::FormPart::text_part("prompt", "héllo wörld"));
    return r;
}

// Only the URL is set, so the method, time-outs and redirect mode stay at the Request defaults.
// RedirectsAreFollowedOnlyWhenAsked relies on that default being not to follow.
net::Request get(const std::string& url) {
    net::Request r;
    r.url = url;
    return r;
}

}  // namespace

TEST(NetHttp, MultipartFormOnTheWire) {
    ScopedSettings settings(test_settings());
    fakes::FakeServer server;
    server.reply(fakes::reply(200, "{}"));
    // Over 1 MiB, where curl would otherwise announce "Expect: 100-continue".
    std::vector<uint8_t> bytes(2 * 1024 * 1024 + 3);
    // Because 7 is odd, the low byte of i * 7 runs through all 256 values in every 256 bytes. The
    // content therefore includes NUL, CR and LF, which a text-minded form writer or parser would
    // damage.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);

    auto result = net::fetch(post_form(server.url("/api/v1/voice/transcribe"), bytes));
    ASSERT_TRUE(result.has_response()) << result.failure().description;
    EXPECT_EQ(result.response().head.status, 200);

    auto req = server.last_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1/voice/transcribe");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
    // The length of the whole form is known before sending, so the body goes out with a
    // Content-Length, neither chunked nor held back for a 100 reply.
    EXPECT_FALSE(req.has_header("Expect"));
    EXPECT_FALSE(req.has_header("Transfer-Encoding"));
    EXPECT_FALSE(req.header("Content-Length").empty());
    // rfind with position 0 can match only at the start, so this is a prefix test. The boundary
    // after the prefix changes with each request and cannot be compared.
    EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    // ASSERT rather than EXPECT, because the lines below index parts 0 to 3 and would read past
    // the end if one were missing.
    ASSERT_EQ(req.part_names(), (std::vector<std::string>{"file", "model", "language", "prompt"}));
    EXPECT_EQ(req.parts[0].filename, "recording.wav");
    EXPECT_EQ(req.parts[0].content_type, "audio/wav");
    EXPECT_EQ(req.parts[0].content, std::string(bytes.begin(), bytes.end()));
    // Starts at 1 to skip the file part. Plain text fields must carry neither a content type nor a
    // file name.
    for (std::size_t i = 1; i < req.parts.size(); ++i) {
        EXPECT_TRUE(req.parts[i].content_type.empty()) << req.parts[i].name;
        EXPECT_TRUE(req.parts[i].filename.empty()) << req.parts[i].name;
    }
    EXPECT_EQ(req.parts[2].content, "");
    EXPECT_EQ(req.parts[3].content, "héllo wörld");
}

// A 307 keeps the method and the body, so the client has to ask the source for the same bytes
// again from offset 0. The source must therefore be a pure function of the offset.
TEST(NetHttp, FilePartFromASourceArrivesWholeAndSurvivesARewind) {
    // 1 MiB and an odd byte, produced piece by piece into the client's buffer; a 307 makes the
    // client send the body a second time, from the start.
    const uint64_t size = 1024 * 1024 + 1;
    // The shift changes the pattern every 512 bytes, so a piece produced for the wrong offset
    // shows up. Byte 0 is 0, while byte 512 is 0 ^ 1 = 1, although i * 31 has the same low byte in
    // both places.
    auto byte_at = [](uint64_t i) { return static_cast<uint8_t>((i * 31) ^ (i >> 9)); };
    std::vector<uint8_t> expected(size);
    for (uint64_t i = 0; i < size; ++i) expected[i] = byte_at(i);
    // One entry for each time the client asks for a piece, cleared at the start of each round.
    std::vector<std::pair<uint64_t, std::size_t>> calls;
    net::PartSource source = [&](uint64_t offset, std::span<uint8_t> out) {
        calls.emplace_back(offset, out.size());
        // In a lambda, ASSERT returns from the lambda only, which must return void for it. A range
        // past the end is reported and nothing is written, but the test goes on.
        ASSERT_LE(offset + out.size(), size);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = byte_at(offset + i);
    };
    fakes::FakeServer server;
    server.script([](const fakes::RecordedRequest& req) {
        // Any path but /again gets a 200, so the redirect to /target ends there and cannot loop.
        if (req.path != "/again") return fakes::reply(200, "{}");
        fakes::Reply r = fakes::reply(307, "");
        r.headers.push_back({"Location", "/target"});
        return r;
    });
    for (const char* path : {"/target", "/again"}) {
        calls.clear();
        net::Request r;
        r.method = net::Method::Post;
        r.url = server.url(path);
        // Matters only for /again; /target answers 200 at once.
        r.redirects = net::Redirects::Follow;
        r.form.push_back(net::FormPart::file_part("file", source, size, "recording.wav", "audio/wav"));
        r.form.push_back(net::FormPart::text_part("model", "whisper-1"));
        auto result = net::fetch(r);
        ASSERT_TRUE(result.has_response()) << result.failure().description;
        EXPECT_EQ(result.response().head.status, 200) << path;
        // In the second round this is the request after the redirect. Its form shows that the body
        // was sent again in full, not cut short or left empty.
        auto req = server.last_request();
        EXPECT_EQ(req.path, "/target");
        ASSERT_EQ(req.part_names(), (std::vector<std::string>{"file", "model"}));
        EXPECT_EQ(req.parts[0].content, std::string(expected.begin(), expected.end())) << path;
        EXPECT_EQ(req.parts[0].filename, "recording.wav");
        EXPECT_GT(calls.size(), 1u) << "the body is produced in pieces";
    }
    // One request for /target, then two for /again: the redirected one and its target.
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(NetHttp, BoundaryIsFreshForEachRequest) {
    fakes::FakeServer server;
    std::vector<uint8_t> bytes(10, 1);
    (void)net::fetch(post_form(server.url(), bytes));
    (void)net::fetch(post_form(server.url(), bytes));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Both requests are built from the same input, so this header can differ only in its boundary.
    EXPECT_NE(reqs[0].header("Content-Type"), reqs[1].header("Content-Type"));
}

TEST(NetHttp, HeaderValuesWithControlCharactersAreRefusedBeforeSending) {
    fakes::FakeServer server;
    // The values cover CR LF, a lone LF, NUL and DEL. The NUL case needs the explicit length 3:
    // without it the string would end at "a", a valid value, and the refusal would not happen.
    for (std::string bad : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("a\0b", 3),
                            std::string("tok\x7f")}) {
        auto r = get(server.url());
        r.headers.push_back({"Authorization", "Bearer " + bad});
        auto result = net::fetch(r);
        ASSERT_FALSE(result.has_response());
        EXPECT_EQ(result.failure().stage, net::FailureStage::Send);
        EXPECT_EQ(result.failure().description, "invalid header value");
    }
    // Checked before the valid request below, which does reach the server and would raise the
    // count.
    EXPECT_EQ(server.request_count(), 0u);
    // A tab is an allowed header character.
    auto r = get(server.url());
    // Also shows that the rule is not simply to refuse every byte below 0x20.
    r.headers.push_back({"X-Note", "a\tb"});
    EXPECT_TRUE(net::fetch(r).has_response());
}

TEST(NetHttp, OnlyHttpAndHttpsAreSpoken) {
    // Three URLs with other schemes, one string with no scheme at all and one empty string. Each
    // must end as a failure in the result, not as an exception or a response.
    for (std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url", ""}) {
        auto result = net::fetch(get(url));
        ASSERT_FALSE(result.has_response()) << url;
        EXPECT_EQ(result.failure().stage, net::FailureStage::Send) << url;
        // Only the presence of a description is required here; its wording is left open.
        EXPECT_FALSE(result.failure().description.empty());
    }
}

TEST(NetHttp, RedirectsAreFollowedOnlyWhenAsked) {
    fakes::FakeServer server;
    server.script([&](const fakes::RecordedRequest& req) {
        if (req.path == "/moved") {
            fakes::Reply r = fakes::reply(302, "moved");
            r.content_type = "text/plain";
            r.headers.push_back({"Location", "/target"});
            return r;
        }
        if (req.path == "/to-file") {
            fakes::Reply r = fakes::reply(302, "");
            r.headers.push_back({"Location", "file:///etc/hostname"});
            return r;
        }
        return fakes::reply(200, "arrived", "text/plain");
    });
    auto refused = net::fetch(get(server.url("/moved")));
    ASSERT_TRUE(refused.has_response());
    EXPECT_EQ(refused.response().head.status, 302);
    EXPECT_EQ(refused.response().body, "moved");
    // Taken before the later requests. A count of 1 shows that the Location was not visited, so
    // the 302 with its body is the final response.
    EXPECT_EQ(server.request_count(), 1u);

    auto r = get(server.url("/moved"));
    r.redirects = net::Redirects::Follow;
    auto followed = net::fetch(r);
    ASSERT_TRUE(followed.has_response());
    EXPECT_EQ(followed.response().head.status, 200);
    EXPECT_EQ(followed.response().body, "arrived");

    // Following redirects does not widen the set of protocols. The target is a file URL, so the
    // fetch fails even though the server did answer with a 302, and the caller sees no response at
    // all.
    auto to_file = get(server.url("/to-file"));
    to_file.redirects = net::Redirects::Follow;
    auto bad = net::fetch(to_file);
    ASSERT_FALSE(bad.has_response());
    EXPECT_EQ(bad.failure().stage, net::FailureStage::Send);
}

TEST(NetHttp, StatusLinesUseStandardReasonPhrases) {
    // The line is the number, a space and the phrase. 599 has no standard phrase and gets a fixed
    // placeholder, so the line never ends in a bare number.
    struct Case {
        long status;
        const char* line;
    } cases[] = {{200, "200 OK"}, {404, "404 Not Found"}, {500, "500 Internal Server Error"},
                 {429, "429 Too Many Requests"}, {599, "599 <unknown status code>"}};
    for (const auto& c : cases) {
        net::ResponseHead head;
        head.status = c.status;
        EXPECT_EQ(head.status_line(), c.line);
    }
}

TEST(NetHttp, ReplyHeadAndContentLength) {
    fakes::FakeServer server;
    server.script([](const fakes::RecordedRequest& req) {
        fakes::Reply r = fakes::reply(200, "0123456789", "text/plain; charset=utf-8");
        // A chunked reply declares no length. The client must then report content_length as absent
        // rather than 0 or the number of bytes it received.
        r.chunked = req.path == "/chunked";
        return r;
    });
    auto plain = net::fetch(get(server.url("/plain")));
    ASSERT_TRUE(plain.has_response());
    // The body "0123456789" is ten bytes long.
    EXPECT_EQ(plain.response().head.content_length, 10u);
    EXPECT_EQ(plain.response().head.header("content-type"), "text/plain; charset=utf-8");
    auto chunked = net::fetch(get(server.url("/chunked")));
    ASSERT_TRUE(chunked.has_response());
    EXPECT_FALSE(chunked.response().head.content_length.has_value());
    EXPECT_EQ(chunked.response().body, "0123456789");
}

TEST(NetHttp, HeadTimeoutIsASendFailure) {
    fakes::FakeServer server;
    fakes::Reply slow = fakes::reply(200, "{}");
    slow.head_delay = 3s;
    server.reply(slow);
    auto r = get(server.url());
    // The head limit of 300 ms runs out long before the 3 s delay ends. The body limit of 10 s is
    // far too long to be the cause.
    r.timeouts.head = 300ms;
    r.timeouts.body = 10s;
    auto start = std::chrono::steady_clock::now();
    auto result = net::fetch(r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_response());
    EXPECT_EQ(result.failure().stage, net::FailureStage::Send);
    EXPECT_NE(result.failure().description.find("timed out"), std::string::npos);
    // The bound lies below the 3 s delay, so the call must have returned because of its own limit
    // and not because the reply arrived. It still leaves more than 2 s of slack for a slow
    // machine.
    EXPECT_LT(took, 2500ms);
}

TEST(NetHttp, BodyTimeoutCountsFromTheHead) {
    fakes::FakeServer server;
    fakes::Reply stall = fakes::reply(200, std::string(1000, 'x'), "text/plain");
    stall.head_delay = 1000ms;  // longer than the body limit: the body phase starts at the head
    stall.body_stall = 4s;
    server.reply(stall);
    auto r = get(server.url());
    r.timeouts.head = 3s;
    // With the head at about 1000 ms the body limit ends at about 1800 ms, during the 4 s stall.
    // Were it counted from the start, it would pass at 800 ms, before the head, and there would be
    // no response.
    r.timeouts.body = 800ms;
    auto result = net::fetch(r);
    // The head had arrived, so the time-out is reported in body_error and the status stays
    // available.
    ASSERT_TRUE(result.has_response());
    EXPECT_EQ(result.response().head.status, 200);
    ASSERT_TRUE(result.response().body_error.has_value());
    EXPECT_NE(result.response().body_error->find("timed out"), std::string::npos);

    // A body that arrives within its phase is complete.
    fakes::Reply quick = fakes::reply(200, std::string(1000, 'y'), "text/plain");
    quick.head_delay = 1000ms;
    // The same request again: the head after 1000 ms plus a 50 ms stall is over 800 ms in total,
    // yet the body phase alone stays well within its limit.
    quick.body_stall = 50ms;
    server.reply(quick);
    auto ok = net::fetch(r);
    ASSERT_TRUE(ok.has_response());
    EXPECT_FALSE(ok.response().body_error.has_value());
    EXPECT_EQ(ok.response().body, std::string(1000, 'y'));
}

TEST(NetHttp, TotalTimeoutCoversHeadAndBody) {
    fakes::FakeServer server;
    fakes::Reply stall = fakes::reply(200, std::string(100, 'x'), "text/plain");
    stall.body_stall = 3s;
    server.reply(stall);
    auto r = get(server.url());
    // The head comes at once and the body stalls for 3 s, so the total limit passes during the
    // body and is reported as body_error.
    r.timeouts.total = 400ms;
    auto result = net::fetch(r);
    ASSERT_TRUE(result.has_response());
    EXPECT_TRUE(result.response().body_error.has_value());

    fakes::SilentServer silent;
    auto s = get(silent.url());
    s.timeouts.total = 300ms;
    // Here the limit passes before any head has arrived, so the same setting gives a failure
    // instead of a response.
    auto none = net::fetch(s);
    ASSERT_FALSE(none.has_response());
    EXPECT_NE(none.failure().description.find("timed out"), std::string::npos);
}

TEST(NetHttp, ConnectionRefusedIsASendFailure) {
    auto result = net::fetch(get("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/"));
    ASSERT_FALSE(result.has_response());
    // A refused connection has the same stage as a bad URL, a refused header value, a head
    // time-out or an untrusted certificate. Only the description tells them apart.
    EXPECT_EQ(result.failure().stage, net::FailureStage::Send);
}

TEST(NetHttp, BufferedBodiesAreCapped) {
    fakes::FakeServer server;
    server.reply(fakes::reply(200, std::string(5000, 'z'), "text/plain"));
    auto r = get(server.url());
    // 5000 bytes against a cap of 4096: the response is still returned with its head, and
    // body_error names the cap.
    r.max_body_bytes = 4096;
    auto result = net::fetch(r);
    ASSERT_TRUE(result.has_response());
    ASSERT_TRUE(result.response().body_error.has_value());
    EXPECT_EQ(*result.response().body_error, "reply body larger than 4096 bytes");
    // The cap is inclusive: a body of exactly 5000 bytes passes a cap of 5000.
    r.max_body_bytes = 5000;
    EXPECT_FALSE(net::fetch(r).response().body_error.has_value());
}

TEST(NetHttp, StreamStopsAtTheHandlersRequest) {
    fakes::FakeServer server;
    server.reply(fakes::reply(404, "missing", "text/plain"));
    // Returning false from on_head asks the client to stop. on_data would let the transfer go on
    // and only counts its calls, so a count of 0 proves that no body data was delivered after the
    // refusal.
    struct Handler : net::StreamHandler {
        long status = 0;
        std::size_t chunks = 0;
        bool on_head(const net::ResponseHead& h) override {
            status = h.status;
            return false;
        }
        bool on_data(std::span<const uint8_t>) override {
            ++chunks;
            return true;
        }
    } handler;
    auto r = net::stream(get(server.url()), handler);
    // A stop asked for by the handler has a status of its own, so a caller need not take it for an
    // error, even with a 404.
    EXPECT_EQ(r.status, net::StreamResult::Status::Stopped);
    EXPECT_EQ(handler.status, 404);
    EXPECT_EQ(handler.chunks, 0u);
}

TEST(NetHttp, TlsIsCheckedAgainstTheTrustedAuthorities) {
    // Declared before the server, which is given its address, so it is destroyed after the server.
    fakes::TestTls tls;
    fakes::FakeServer server(&tls);
    server.reply(fakes::reply(200, "{\"ok\":true}"));
    {
        // The system's authorities do not know the test authority.
        ScopedSettings settings(test_settings());
        auto result = net::fetch(get(server.url("/secure")));
        ASSERT_FALSE(result.has_response());
        // An unknown authority ends the request before any reply is read, so there is no response
        // to look at.
        EXPECT_EQ(result.failure().stage, net::FailureStage::Send);
    }
    // The server and the URL stay the same and only ca_file changes, so that setting alone turns
    // the failure into a success.
    auto s = test_settings();
    s.ca_file = tls.ca_file();
    ScopedSettings settings(s);
    auto result = net::fetch(get(server.url("/secure")));
    ASSERT_TRUE(result.has_response()) << result.failure().description;
    EXPECT_EQ(result.response().body, "{\"ok\":true}");
}

TEST(NetText, Utf8RepairAndCounting) {
    // chars counts the characters of the repaired text: "a", a bad byte and "b" make 3. Literals
    // are split after a \x escape where the next letter is a hex digit, since the escape would
    // otherwise swallow it. The surrogate gives three replacements because A0 may not follow ED,
    // so each of its bytes is bad by itself.
    struct Case {
        std::string in;
        std::string lossy;
        std::size_t chars;
    } cases[] = {
        {"", "", 0},
        {"abc", "abc", 3},
        {"h\xC3\xA9llo", "h\xC3\xA9llo", 5},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80", 2},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", 3},
        {"\xE2\x82", "\xEF\xBF\xBD", 1},              // cut sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},  // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::utf8_lossy(c.in), c.lossy);
        // Text is valid exactly when the repair leaves it unchanged.
        EXPECT_EQ(net::is_valid_utf8(c.in), c.in == c.lossy);
        EXPECT_EQ(net::count_chars(c.in), c.chars);
    }
}

TEST(NetText, BodyTextFollowsTheDeclaredCharset) {
    // The charset name comes back in lower case, without quotes and without any parameters after
    // it, and is empty when none is declared.
    EXPECT_EQ(net::charset_of("text/plain; charset=ISO-8859-1"), "iso-8859-1");
    EXPECT_EQ(net::charset_of("text/plain;charset=\"UTF-8\"; q=1"), "utf-8");
    EXPECT_EQ(net::charset_of("application/json"), "");
    // E9 is é in ISO-8859-1 and becomes C3 A9 in UTF-8. With no charset, or one that is not known,
    // the same byte is read as UTF-8, where it is a cut sequence and becomes the replacement
    // character.
    EXPECT_EQ(net::decode_body_text("caf\xE9", "text/plain; charset=iso-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(net::decode_body_text("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(net::decode_body_text("caf\xE9", "text/plain; charset=no-such-charset"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(net::decode_body_text("\xE2\x82\xAC", "text/plain; charset=utf-8"), "\xE2\x82\xAC");
}

TEST(NetText, RedactionAndHeaderValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"token sk-SECRET-123 echoed sk-SECRET-123", "token [redacted] echoed [redacted]"},
        // The forms a JSON encoder may give the key: any character as \uXXXX (either case).
        {R"({"error":"bad key sk\u002dSECRET\u002D123"})", R"({"error":"bad key [redacted]"})"},
        {R"(\u0073\u006b\u002d\u0053\u0045\u0043\u0052\u0045\u0054\u002d\u0031\u0032\u0033)", "[redacted]"},
        {R"(sk-SECRET-12\u0033 and sk-SECRET-123)", "[redacted] and [redacted]"},
        // Near misses stay as they are.
        {R"(sk\u002eSECRET-123 sk-SECRET-12 sk\u002)", R"(sk\u002eSECRET-123 sk-SECRET-12 sk\u002)"},
        {R"(sk\-SECRET-123)", R"(sk\-SECRET-123)"},
        {"", ""},
    };
    for (const auto& [text, redacted] : cases) EXPECT_EQ(net::redact(text, "sk-SECRET-123"), redacted) << text;
    // JSON may also write a slash as \/, so each slash of the key matches with or without the
    // backslash.
    EXPECT_EQ(net::redact("key a/b/c/d/e with a\\/b\\/c/d\\/e", "a/b/c/d/e"), "key [redacted] with [redacted]");
    // A key this short is not searched for, since it could match inside ordinary words.
    EXPECT_EQ(net::redact("a short key abc", "abc"), "a short key abc");
    // Tab and bytes above 0x7F are allowed in a header value; CR is not, since it could end the
    // line.
    EXPECT_TRUE(net::is_valid_header_value("Bearer abc\t\xC3\xA9"));
    EXPECT_FALSE(net::is_valid_header_value("Bearer a\rb"));
}
