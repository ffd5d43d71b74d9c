// The chat-completions client, `summarize_transcript` and `analyze_screenshot` against a
// loopback fake of the chat-completions API: the request body and headers, the keys, the strict
// reading of replies and of the model's summary, transport failures and time-outs.
#include <gtest/gtest.h>

#include "commands/screenshot_analysis.hpp"
#include "fakes/chat_fake.hpp"
#include "fakes/stt_server.hpp"
#include "net/chat_completions.hpp"
#include "speech_support.hpp"

using namespace corvanta;
using namespace std::chrono_literals;
using namespace speech_test;

namespace {

// The tests run the commands in this process against a loopback server, then compare the request
// it recorded and the JSON or error text that came back. The fixture points the chat base URL at
// that server, prepares a good reply and fixes both key variables. Single tests then change the
// reply, the settings or the keys, the last two in inner scopes that end before the next step.
// kSummary is both the model's answer and the expected result, so its key order and lack of spaces
// matter.
const std::string kSummary =
    R"({"summary":"We met.","action_items":["Ship it"],"key_topics":["release","testing"]})";
// The leading blank line separates the instruction from the transcript and stays even when the
// transcript is empty. The text is compared byte for byte with the request, so a change of wording
// in the client has to be repeated here.
const std::string kInstruction =
    "\n\nPlease provide a structured summary of this meeting transcript. Respond with a JSON object containing "
    "exactly these fields:\n- \"summary\": A concise 2-3 sentence summary of the meeting\n- \"action_items\": Array "
    "of action items mentioned (empty array if none)\n- \"key_topics\": Array of main topics discussed (max 5)";

class ChatCommands : public speech_test::FakeServerTest {
protected:
    // The base URL carries no path; the client is expected to add /v1/chat/completions itself.
    ChatCommands() : FakeServerTest([](auto& s, auto& server) { s.chat_base_url = server.url(""); }) {
        server_.reply(fakes::chat_reply(kSummary));
    }
    // Going through the command table with JSON arguments also covers argument parsing and its
    // error texts, which a direct call of the client would skip.
    Expected<Json> run(const std::string& name, const Json& args) {
        return call_command(screenshot_analysis_commands(), *app_, name, args);
    }
    Expected<Json> summarize(const Json& args = {{"transcript", "Alice: hi"}}) { return run("summarize_transcript", args); }

    // As members, the two variables are in place before a test body starts. A test that declares
    // its own ScopedEnv for the same name overrides them until its block ends.
    ScopedEnv openai_{"OPENAI_API_KEY", std::string("sk-test-key")};
    // Unset, so that a key from the environment of whoever runs the tests cannot replace the
    // missing one where an error is expected.
    ScopedEnv corvanta_{"CORVANTA_OPENAI_KEY", std::nullopt};
};

// The body is put together as text to pin the order of the keys and the absence of spaces. Only
// the user text goes through dump(), which adds the quotes and the escapes: a quote in the
// transcript becomes \" and a newline becomes \n.
std::string summary_body(const std::string& user_text) {
    return R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":[{"type":"text","text":)" +
           Json(user_text).dump() + R"(}]}],"max_tokens":1000})";
}

}  // namespace

TEST_F(ChatCommands, SummaryRequestOnTheWire) {
    // A null title counts as no title, while an empty one still produces the "Meeting: " line with
    // nothing after it. An empty transcript is accepted and sends the instruction alone.
    struct Case {
        Json args;
        std::string user_text;
    } cases[] = {
        {{{"transcript", "Alice: hi"}}, "Alice: hi" + kInstruction},
        {{{"transcript", "Alice: hi"}, {"meetingTitle", nullptr}}, "Alice: hi" + kInstruction},
        {{{"transcript", "Alice: hi"}, {"meetingTitle", ""}}, "Meeting: \n\nAlice: hi" + kInstruction},
        {{{"transcript", "Bob: \"quoted\"\n"}, {"meetingTitle", "Weekly"}},
         "Meeting: Weekly\n\nBob: \"quoted\"\n" + kInstruction},
        {{{"transcript", ""}}, kInstruction},
    };
    for (const auto& c : cases) {
        auto r = summarize(c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), kSummary);
        auto req = server_.last_request();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.path, "/v1/chat/completions");
        EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-key");
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        EXPECT_EQ(req.body, summary_body(c.user_text));
    }
    // Unlike an empty transcript, a missing one is refused while the arguments are read.
    auto missing = summarize(Json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `transcript` for command `summarize_transcript`: command summarize_transcript missing "
              "required key transcript");
}

// OPENAI_API_KEY is looked at first, and CORVANTA_OPENAI_KEY is used when the first is unset or is
// not valid UTF-8. The blocks go through these cases and then through two in which nothing may be
// sent.
TEST_F(ChatCommands, SummaryKeys) {
    {
        // A variable that is set but empty still wins over the second one, so sk-other must not
        // appear in the header.
        ScopedEnv empty("OPENAI_API_KEY", std::string(""));
        ScopedEnv other("CORVANTA_OPENAI_KEY", std::string("sk-other"));
        ASSERT_TRUE(summarize());
        EXPECT_EQ(server_.last_request().header("Authorization").substr(0, 6), "Bearer");
        // "Bearer " has 7 characters. The limit accepts the header with or without its trailing
        // space, but leaves no room for a key.
        EXPECT_LE(server_.last_request().header("Authorization").size(), 7u);
    }
    {
        ScopedEnv unset("OPENAI_API_KEY", std::nullopt);
        ScopedEnv other("CORVANTA_OPENAI_KEY", std::string("sk-other"));
        ASSERT_TRUE(summarize());
        EXPECT_EQ(server_.last_request().header("Authorization"), "Bearer sk-other");
    }
    {
        // The bytes FF and FE never occur in UTF-8, so this value cannot be read as text and the
        // second key is taken.
        ScopedEnv invalid("OPENAI_API_KEY", std::string("\xFF\xFE"));
        ScopedEnv other("CORVANTA_OPENAI_KEY", std::string("sk-fallback"));
        ASSERT_TRUE(summarize());
        EXPECT_EQ(server_.last_request().header("Authorization"), "Bearer sk-fallback");
    }
    // Taken after the successful calls, so that the comparison at the end covers just the two
    // failing blocks.
    std::size_t sent = server_.request_count();
    {
        ScopedEnv unset("OPENAI_API_KEY", std::nullopt);
        auto r = summarize();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "OPENAI_API_KEY or CORVANTA_OPENAI_KEY not set");
    }
    {
        // A line break inside the value would end the Authorization header and begin another, so
        // the key is refused before a request goes out.
        ScopedEnv crlf("OPENAI_API_KEY", std::string("sk-a\r\nX-Evil: 1"));
        auto r = summarize();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "OpenAI API request failed: invalid header value");
    }
    EXPECT_EQ(server_.request_count(), sent);
}

// A reply is read in two stages with different error texts: first the status and the outer
// response, then the JSON held as a string in the first choice. A status such as 401 or 500 makes
// the body the error text, with bytes that are not UTF-8 replaced by U+FFFD, which is EF BF BD.
// Further choices are ignored.
TEST_F(ChatCommands, StrictReplyReading) {
    // The code fence is not stripped: parsing stops at the first backtick, and the error repeats
    // the content with its fence.
    const std::string fenced = "```json\n" + kSummary + "\n```";
    // `rest` lands inside the same object right after the choices, so it has to begin with a
    // comma. This allows a usage block or a second "choices" key to be added.
    auto with_choices = [](const std::string& choices, const std::string& rest = "") {
        return "{\"choices\":" + choices + rest + "}";
    };
    // The content is dumped into a JSON string, so a summary passed here is JSON inside JSON and
    // is parsed a second time by the command.
    auto msg = [](const std::string& content) { return R"([{"message":{"content":)" + Json(content).dump() + "}}]"; };
    // usage may be absent or null, otherwise it needs all three counts as unsigned 32-bit
    // integers: 4294967295 passes; 4294967296, -1 and 1.5 fail. A repeated known key fails, while
    // repeats inside the ignored "extra" pass. Objects may also come as arrays with fields by
    // position: in the row starting with four brackets these open the response, the choices, one
    // choice and its message, and [1,2,3] is the usage. In the missing-field row, column 33 is the
    // closing brace of the 33-character summary.
    struct Case {
        fakes::Reply reply;
        std::string outcome;  // the result, or the error text
        // Selects whether `outcome` is compared with the dumped result or with the error.
        bool ok;
    } cases[] = {
        {fakes::reply(401, R"({"error":{"message":"Incorrect API key provided"}})"),
         R"(OpenAI API error: {"error":{"message":"Incorrect API key provided"}})", false},
        {fakes::reply(500, "bad \xFF byte", "text/plain"), "OpenAI API error: bad \xEF\xBF\xBD byte", false},
        {fakes::reply(200, "not json"), "Failed to parse OpenAI response: error decoding response body", false},
        {fakes::reply(200, with_choices(std::string(R"([{"message":{"content":"caf)") + "\xE9" + R"("}}])")), "Failed to parse OpenAI response: error decoding response body",
         false},
        {fakes::reply(200, with_choices("[]")), "No summary from OpenAI", false},
        {fakes::reply(200, "{}"), "Failed to parse OpenAI response: error decoding response body", false},
        {fakes::reply(200, with_choices(R"([{"message":{"content":null}}])")),
         "Failed to parse OpenAI response: error decoding response body", false},
        {fakes::reply(200, with_choices(msg(kSummary), R"(,"usage":{"prompt_tokens":1,"completion_tokens":2})")),
         "Failed to parse OpenAI response: error decoding response body", false},
        {fakes::reply(200, with_choices(msg(kSummary), R"(,"usage":{"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})")),
         "Failed to parse OpenAI response: error decoding response body", false},
        {fakes::reply(200, with_choices(msg(kSummary), R"(,"usage":{"prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3})")),
         "Failed to parse OpenAI response: error decoding response body", false},
        {fakes::reply(200, with_choices(msg(kSummary), R"(,"usage":{"prompt_tokens":1.5,"completion_tokens":2,"total_tokens":3})")),
         "Failed to parse OpenAI response: error decoding response body", false},
        {fakes::reply(200, with_choices(msg(kSummary), R"(,"choices":[])")),
         "Failed to parse OpenAI response: error decoding response body", false},
        {fakes::reply(200, with_choices(R"([{"message":{"content":"a","content":"b"}}])")),
         "Failed to parse OpenAI response: error decoding response body", false},
        {fakes::reply(200, with_choices(msg(kSummary), R"(,"usage":null,"id":"x","extra":{"a":1,"a":2})")), kSummary,
         true},
        {fakes::reply(200, with_choices(msg(kSummary), R"(,"usage":{"prompt_tokens":4294967295,"completion_tokens":0,"total_tokens":7})")),
         kSummary, true},
        {fakes::reply(200, "[[[[" + Json(kSummary).dump() + "]]],[1,2,3]]"), kSummary, true},
        {fakes::reply(200, R"({"choices":[{"message":{"content":)" + Json(kSummary).dump() +
                               R"(}},{"message":{"content":"second"}}]})"),
         kSummary, true},
        {fakes::reply(200, with_choices(msg(fenced))),
         "Failed to parse summary JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
         "while parsing value - invalid literal; last read: '`'. Raw content: " + fenced,
         false},
        {fakes::reply(200, with_choices(msg(R"({"summary":"s","action_items":[]})"))),
         R"(Failed to parse summary JSON: missing field `key_topics` at line 1 column 33. Raw content: {"summary":"s","action_items":[]})",
         false},
        {fakes::reply(200, with_choices(msg(R"({"summary":"s","action_items":[],"key_topics":[],"mood":"good"})"))),
         R"({"summary":"s","action_items":[],"key_topics":[]})", true},
        {fakes::reply(200, with_choices(msg(R"({"summary":"s","action_items":[],"key_topics":["1","2","3","4","5","6"]})"))),
         R"({"summary":"s","action_items":[],"key_topics":["1","2","3","4","5","6"]})", true},
        {fakes::reply(200, with_choices(msg("\n " + kSummary + " \t\n"))), kSummary, true},
    };
    for (const auto& c : cases) {
        server_.reply(c.reply);
        auto r = summarize();
        if (c.ok) {
            ASSERT_TRUE(r) << c.reply.body << " -> " << r.error();
            EXPECT_EQ(r->dump(), c.outcome);
        } else {
            ASSERT_FALSE(r) << c.reply.body;
            EXPECT_EQ(r.error(), c.outcome) << c.reply.body;
        }
    }
    // Prose or a second value after the object, and a wrongly typed item, fail the summary.
    for (std::string content : {kSummary + " Hope this helps!", kSummary + kSummary,
                                std::string(R"({"summary":"s","action_items":[1],"key_topics":[]})"),
                                std::string(R"({"summary":"s","summary":"t","action_items":[],"key_topics":[]})")}) {
        server_.reply(fakes::chat_reply(content));
        auto r = summarize();
        ASSERT_FALSE(r) << content;
        // Only the start and the end are compared, because the parser's own message between them
        // differs from case to case. The end must be the model's content, unchanged.
        EXPECT_EQ(r.error().rfind("Failed to parse summary JSON: ", 0), 0u);
        EXPECT_EQ(r.error().substr(r.error().size() - content.size()), content);
    }
}

TEST_F(ChatCommands, TransportFailuresAndTimeouts) {
    // The same settings object is altered from step to step: first a closed port, then a silent
    // server with a 500 ms limit, then the normal server with that limit still in force.
    // ScopedSettings applies it for one block at a time.
    auto s = test_settings();
    s.chat_base_url = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
    {
        ScopedSettings closed(s);
        auto r = summarize();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("OpenAI API request failed: ", 0), 0u) << r.error();
    }
    fakes::SilentServer silent;
    s.chat_base_url = silent.url("");
    s.chat_timeout = 500ms;
    {
        ScopedSettings hanging(s);
        auto start = std::chrono::steady_clock::now();
        auto r = summarize();
        ASSERT_FALSE(r);
        // No reply arrived at all, so the time-out is reported as a failed request.
        EXPECT_EQ(r.error().rfind("OpenAI API request failed: operation timed out", 0), 0u) << r.error();
        // The bound is far above the 500 ms limit to leave room for a slow machine, yet still
        // shows that the call does not hang.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    // A body that never ends within the limit cannot be read.
    fakes::Reply stall = fakes::chat_reply(kSummary);
    // The stall is longer than the 500 ms limit, so the time runs out while the body is being
    // read. The error therefore has the parse prefix and not the request prefix used for the
    // silent server.
    stall.body_stall = 3s;
    server_.reply(stall);
    s.chat_base_url = server_.url("");
    {
        ScopedSettings slow(s);
        auto r = summarize();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Failed to parse OpenAI response: operation timed out", 0), 0u) << r.error();
    }
    // A redirect is not followed with the key.
    fakes::FakeServer elsewhere;
    // A 307 asks the client to repeat the same POST at the new place, so following it would show
    // up as a request at `elsewhere`. The scoped settings have ended here, and the fixture's own
    // apply again.
    fakes::Reply redirect = fakes::reply(307, "moved", "text/plain");
    redirect.headers.push_back({"Location", elsewhere.url("/v1/chat/completions")});
    server_.reply(redirect);
    auto moved = summarize();
    ASSERT_FALSE(moved);
    // The redirect is handled like other unsuccessful statuses, with its body as the error text.
    EXPECT_EQ(moved.error(), "OpenAI API error: moved");
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(ChatCommands, ScreenshotAnalysis) {
    // The answer is JSON on purpose: this command does not parse it, unlike the summary, and must
    // return it as plain text.
    server_.reply(fakes::chat_reply(R"({"looks":"like JSON"})"));
    // Output is captured only around the call and restored before the first assertion, so that
    // gtest's own messages are not swallowed.
    CaptureFd out;
    // These four bytes begin every PNG file. Four bytes make eight base64 characters, two of them
    // padding: iVBORw==.
    auto r = run("analyze_screenshot", {{"imageData", {137, 80, 78, 71}}});
    out.restore();
    ASSERT_TRUE(r) << r.error();
    auto req = server_.last_request();
    // The call gives neither analysisType nor context, so the prompt has to be the one built from
    // these defaults.
    const std::string prompt = screenshot_prompt("meeting", "general productivity analysis");
    EXPECT_EQ(req.body, R"({"model":"gpt-4-vision-preview","messages":[{"role":"user","content":[{"type":"text","text":)" +
                            Json(prompt).dump() +
                            R"(},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw==","detail":"high"}}]}],"max_tokens":1000})");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-key");

    Json result = *r;
    // The time differs from run to run, so it is checked to be positive and then set to zero,
    // which lets the rest of the result be compared as one text.
    double t = result["processing_time"].get<double>();
    EXPECT_GT(t, 0.0);
    result["processing_time"] = 0.0;
    // The model's answer appears twice, as the description and inside the insight, with its quotes
    // escaped because it is a string in both places.
    EXPECT_EQ(result.dump(),
              R"({"description":"{\"looks\":\"like JSON\"}","insights":[{"insight_type":"meeting","title":"Screen Analysis Complete","description":"{\"looks\":\"like JSON\"}","importance":"medium","suggested_action":"Review the identified elements and consider the recommendations"}],"confidence":0.85,"processing_time":0.0,"detected_elements":[{"element_type":"window","text":"Main Application Window","position":{"x":0,"y":0,"width":1920,"height":1080},"confidence":0.9}]})");
    std::string text = out.text();
    EXPECT_EQ(text.rfind("[Screenshot] Analyzing screenshot: 4 bytes\n[Screenshot] Using OpenAI Vision API for analysis\n"
                         "[Screenshot] ✅ Analysis completed in ",
                         0),
              0u)
        << text;
    // The printed time must be the returned one rounded to two decimals, so the end of the output
    // is built from the result itself.
    std::string tail = fmt::format("{:.2f}s\n", t);
    // Guards the subtraction below, which would wrap around if the output were shorter than the
    // tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(ChatCommands, ScreenshotPromptsAndDefaults) {
    // A missing or null context gives the default phrase, while an empty one stays empty. The
    // analysis type is case-sensitive: "Meeting" and "" get the general prompt, yet come back
    // unchanged as the insight type.
    struct Case {
        Json args;
        std::string prompt_prefix;
        std::string insight_type;
    } cases[] = {
        {{{"imageData", Json::array()}}, "Analyze this screenshot from a meeting context: general productivity analysis. Look for: 1) Meeting participants", "meeting"},
        {{{"imageData", Json::array()}, {"context", ""}}, "Analyze this screenshot from a meeting context: . Look for: ", "meeting"},
        {{{"imageData", Json::array()}, {"analysisType", "productivity"}, {"context", "coding"}},
         "Analyze this screenshot for productivity insights: coding. Look for: 1) Active applications", "productivity"},
        {{{"imageData", Json::array()}, {"analysisType", "attention"}, {"context", nullptr}},
         "Analyze this screenshot for attention and focus patterns: general productivity analysis. Look for:", "attention"},
        {{{"imageData", Json::array()}, {"analysisType", "Meeting"}},
         "Provide a comprehensive analysis of this screenshot in the context of: general productivity analysis. "
         "Identify key elements, user activities, and provide actionable insights.",
         "Meeting"},
        {{{"imageData", Json::array()}, {"analysisType", ""}}, "Provide a comprehensive analysis", ""},
    };
    for (const auto& c : cases) {
        auto r = run("analyze_screenshot", c.args);
        ASSERT_TRUE(r) << r.error();
        Json body = Json::parse(server_.last_request().body);
        const Json& content = body["messages"][0]["content"];
        EXPECT_EQ(content[0]["text"].get<std::string>().rfind(c.prompt_prefix, 0), 0u) << content[0]["text"];
        // An image without bytes is still sent, as a data URL with nothing after the comma.
        EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,");
        EXPECT_EQ((*r)["insights"][0]["insight_type"], c.insight_type);
    }
    // JPEG bytes pass unchanged under the PNG label.
    ASSERT_TRUE(run("analyze_screenshot", {{"imageData", {0xFF, 0xD8, 0xFF, 0xE0}}}));
    // FF D8 FF gives /9j/ and the remaining E0 gives 4A==.
    EXPECT_EQ(Json::parse(server_.last_request().body)["messages"][0]["content"][1]["image_url"]["url"],
              "data:image/png;base64,/9j/4A==");
}

TEST_F(ChatCommands, ScreenshotKeyAndFailures) {
    // Counted first, so that the check after the block shows the missing key was noticed before
    // sending.
    std::size_t sent = server_.request_count();
    {
        ScopedEnv unset("OPENAI_API_KEY", std::nullopt);
        // The second variable is set to show that this command does not fall back to it, as the
        // summary does.
        ScopedEnv other("CORVANTA_OPENAI_KEY", std::string("sk-other"));
        CaptureFd out;
        auto r = run("analyze_screenshot", {{"imageData", {1, 2, 3}}});
        out.restore();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "OpenAI API key not found. Set OPENAI_API_KEY environment variable.");
        // The size line is printed before the key is looked up; the line about the Vision API must
        // not appear without a key.
        EXPECT_EQ(out.text(), "[Screenshot] Analyzing screenshot: 3 bytes\n");
    }
    EXPECT_EQ(server_.request_count(), sent);
    // An empty list of choices is a valid response, so it gets its own error text and not a parse
    // error.
    server_.reply(fakes::reply(200, R"({"choices":[]})"));
    auto none = run("analyze_screenshot", {{"imageData", {1}}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No analysis results from OpenAI");
    // 256 does not fit in a byte and must fail the arguments instead of wrapping around to 0.
    auto bad = run("analyze_screenshot", {{"imageData", {1, 256}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("invalid args `imageData` for command `analyze_screenshot`", 0), 0u) << bad.error();
}
