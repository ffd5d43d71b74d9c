/*
 * Checks the text format of the daemon protocol without a socket: requests are encoded and
 * compared byte for byte, and reply lines are decoded by deserialize_daemon_response. Accepted
 * replies are checked member by member or written back through to_json and dump_json, which also
 * fixes the member order and the nulls of the output. Refused replies are compared by their full
 * error text, position included, so a change of wording or of the place where the reader stops
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include "commands/monitor_protocol.hpp"

using namespace corvanta;
using namespace corvanta::monitor;
using Kind = DaemonResponse::Kind;

namespace {

// An accepted line gives "ok", which lets a table of errors hold valid lines too.
std::string read_error(std::string_view line) {
    auto r = deserialize_daemon_response(line);
    return r ? "ok" : r.error();
}

// " at line 1 column C", C being the byte offset just after `token`'s first occurrence
// (plus `extra`), which is where the reader stops for the errors that name a value.
std::string after(std::string_view line, std::string_view token, size_t extra = 0) {
    // find() counts from 0 and columns from 1, so offset plus length is the column of the token's
    // last byte. In {"Status":5} the token 5 lies at offset 10 and has length 1, which gives
    // column 11. The token must occur in the line: npos plus its size would wrap to a small, wrong
    // column.
    return " at line 1 column " + std::to_string(line.find(token) + token.size() + extra);
}

// The members stand without braces so that a test can wrap them in the envelope it needs.
const std::string kStatusBody =
    R"("uptime_secs":7,"events_collected":42,"db_size_bytes":4096,"last_sync":1700000000,"active_collectors":["window","idle"])";

}  // namespace

// A request without data is a bare JSON string; one with data is an object whose single key names
// the request.
TEST(MonitorProtocol, RequestEncoding) {
    struct Case {
        DaemonRequest request;
        std::string wire;
    };
    const Case cases[] = {
        {GetStatus{}, R"("GetStatus")"},
        {GetLiveSnapshot{}, R"("GetLiveSnapshot")"},
        {ForceSync{}, R"("ForceSync")"},
        {Shutdown{}, R"("Shutdown")"},
        {QueryMetrics{-5, 10, std::nullopt}, R"({"QueryMetrics":{"from_ts":-5,"to_ts":10,"metric_type":null}})"},
        {QueryMetrics{1, 2, "app"}, R"({"QueryMetrics":{"from_ts":1,"to_ts":2,"metric_type":"app"}})"},
        {QueryFocusSessions{INT64_MIN, INT64_MAX},
         R"({"QueryFocusSessions":{"from_ts":-9223372036854775808,"to_ts":9223372036854775807}})"},
        {QuerySecurityAlerts{0, 9, std::nullopt}, R"({"QuerySecurityAlerts":{"from_ts":0,"to_ts":9,"severity":null}})"},
        {UpdateCategory{"Code", "work", false}, R"({"UpdateCategory":{"app_name":"Code","category":"work","productive":false}})"},
        {Chat{"hi", {}, std::nullopt}, R"({"Chat":{"message":"hi","chat_history":[],"document_context":null}})"},
        {Chat{"line1\nline2 \"q\" \\ \x01\x7f\xc3\xa9", {{"user", "a\r\tb"}, {"assistant", "\b\f"}}, "doc"},
         "{\"Chat\":{\"message\":\"line1\\nline2 \\\"q\\\" \\\\ \\u0001\x7f\xc3\xa9\",\"chat_history\":["
         "{\"role\":\"user\",\"message\":\"a\\r\\tb\"},{\"role\":\"assistant\",\"message\":\"\\b\\f\"}],"
         "\"document_context\":\"doc\"}}"},
    };
    for (const auto& c : cases) {
        std::string wire = encode_daemon_request(c.request);
        EXPECT_EQ(wire, c.wire);
        // A line feed ends a request on the socket, so a raw one inside the text would cut the
        // request short.
        EXPECT_EQ(wire.find('\n'), std::string::npos);
    }
}

TEST(MonitorProtocol, ReadsEveryResponseVariant) {
    auto status = deserialize_daemon_response(R"({"Status":{)" + kStatusBody + "}}");
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(status->kind(), Kind::Status);
    const auto& s = std::get<DaemonStatus>(status->data);
    EXPECT_EQ(s.uptime_secs, 7u);
    EXPECT_EQ(s.events_collected, 42u);
    EXPECT_EQ(s.db_size_bytes, 4096u);
    EXPECT_EQ(s.last_sync, 1700000000);
    EXPECT_EQ(s.active_collectors, (std::vector<std::string>{"window", "idle"}));

    // One optional member is left out here (app_name) and another is null (category); both must
    // read as empty. value_seconds arrives as the integer 12, which a floating point member
    // accepts.
    auto metrics = deserialize_daemon_response(
        R"({"MetricsResponse":[{"bucket_start":-60,"bucket_seconds":60,"metric_type":"app","productive":true,"value_seconds":12,"value_count":3,"category":null}]})");
    ASSERT_TRUE(metrics) << metrics.error();
    ASSERT_EQ(metrics->kind(), Kind::MetricsResponse);
    const auto& m = std::get<std::vector<AggregatedMetric>>(metrics->data);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].bucket_start, -60);
    EXPECT_FALSE(m[0].app_name.has_value());
    EXPECT_FALSE(m[0].category.has_value());
    EXPECT_EQ(m[0].productive, true);
    EXPECT_DOUBLE_EQ(m[0].value_seconds, 12.0);
    // Output follows a fixed member order, not the order of arrival: category came last and is
    // written before productive. The missing app_name appears as null, and 12 has become 12.0.
    EXPECT_EQ(dump_json(to_json(m[0])),
              R"({"bucket_start":-60,"bucket_seconds":60,"metric_type":"app","app_name":null,"category":null,"productive":true,"value_seconds":12.0,"value_count":3})");

    auto sessions = deserialize_daemon_response(
        R"({"FocusSessionsResponse":[{"start_ts":1,"end_ts":2,"app_name":"vim","duration_secs":1,"interrupted":false}]})");
    ASSERT_TRUE(sessions) << sessions.error();
    EXPECT_EQ(dump_json(to_json(std::get<std::vector<FocusSession>>(sessions->data))),
              R"([{"start_ts":1,"end_ts":2,"app_name":"vim","category":null,"duration_secs":1,"interrupted":false}])");

    // refresh_tasks is missing and thinking is null, and the two look the same when written back.
    auto chat = deserialize_daemon_response(R"({"ChatResponse":{"response":"ok","refresh_docs":true,"thinking":null}})");
    ASSERT_TRUE(chat) << chat.error();
    EXPECT_EQ(dump_json(to_json(std::get<ChatResponse>(chat->data))),
              R"({"response":"ok","thinking":null,"refresh_tasks":null,"refresh_docs":true})");

    auto alerts = deserialize_daemon_response(
        R"({"SecurityAlerts":[{"timestamp":5,"event_type":"usb","severity":"high","alert":"x","metadata":{"b":[1,2.5,"\u00e9"],"a":null}},{"timestamp":6,"event_type":"e","severity":"low","alert":"y","metadata":null}]})");
    ASSERT_TRUE(alerts) << alerts.error();
    EXPECT_EQ(dump_json(to_json(std::get<std::vector<SecurityAlert>>(alerts->data))),
              "[{\"timestamp\":5,\"event_type\":\"usb\",\"severity\":\"high\",\"alert\":\"x\",\"metadata\":{\"b\":[1,2.5,\"\xc3\xa9\"],\"a\":null}},"
              "{\"timestamp\":6,\"event_type\":\"e\",\"severity\":\"low\",\"alert\":\"y\",\"metadata\":null}]");

    // The two processes use both accepted forms of a record, an object with named members and an
    // array by position. They come out alike, as objects.
    auto snapshot = deserialize_daemon_response(
        R"({"LiveSnapshot":{"active_window":"term","top_processes":[{"name":"cc","cpu_percent":12},["ld",0.5]],"idle_seconds":3,"focus_state":"deep"}})");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(dump_json(to_json(std::get<LiveSnapshot>(snapshot->data))),
              R"({"active_window":"term","top_processes":[{"name":"cc","cpu_percent":12.0},{"name":"ld","cpu_percent":0.5}],"idle_seconds":3,"focus_state":"deep"})");

    // Blanks are allowed around the envelope and its colon, and the escapes in the text are
    // resolved.
    auto error = deserialize_daemon_response(R"( {"Error" : "db \"locked\"\n"} )");
    ASSERT_TRUE(error) << error.error();
    ASSERT_EQ(error->kind(), Kind::Error);
    EXPECT_EQ(std::get<ErrorText>(error->data).text, "db \"locked\"\n");

    // An unknown name is not an error, whether bare or as a key with a null value. Names are
    // matched with regard to case, so "status" is unknown although "Status" is not.
    for (std::string_view other : {R"("Shutdown")", R"("Whatever")", R"({"Shutdown":null})", R"({"status":null})"}) {
        auto r = deserialize_daemon_response(other);
        ASSERT_TRUE(r) << other << ": " << r.error();
        EXPECT_EQ(r->kind(), Kind::Other) << other;
    }
    auto empty = deserialize_daemon_response(R"({"MetricsResponse":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::get<std::vector<AggregatedMetric>>(empty->data).empty());
}

TEST(MonitorProtocol, RecordRules) {
    // The counter may be named event_collected, but not twice.
    auto alias = deserialize_daemon_response(
        R"({"Status":{"uptime_secs":1,"event_collected":5,"db_size_bytes":2,"active_collectors":[],"version":{"x":[1]}}})");
    ASSERT_TRUE(alias) << alias.error();
    EXPECT_EQ(std::get<DaemonStatus>(alias->data).events_collected, 5u);
    // An optional member may be missing altogether. The unknown member version is skipped together
    // with its nested value.
    EXPECT_FALSE(std::get<DaemonStatus>(alias->data).last_sync.has_value());
    // The counter is written under its regular name, whichever name it arrived under.
    EXPECT_EQ(dump_json(to_json(std::get<DaemonStatus>(alias->data))),
              R"({"uptime_secs":1,"events_collected":5,"db_size_bytes":2,"last_sync":null,"active_collectors":[]})");

    const std::string both =
        R"({"Status":{"uptime_secs":1,"events_collected":5,"event_collected":6,"db_size_bytes":2,"active_collectors":[]}})";
    // The message uses the regular name although the second key was the alias. The column is the
    // end of that key, so the reader stops before looking at its value.
    EXPECT_EQ(read_error(both), "duplicate field `events_collected`" + after(both, R"("event_collected")"));

    const std::string missing = R"({"Status":{"uptime_secs":1,"events_collected":5,"db_size_bytes":2}})";
    // A gap can be noticed only at the end of the record, so the column is that of the closing
    // brace. last_sync is missing as well and is not reported, because it is optional.
    EXPECT_EQ(read_error(missing), "missing field `active_collectors`" + after(missing, "2}"));
    const std::string no_metadata = R"({"SecurityAlerts":[{"timestamp":5,"event_type":"u","severity":"h","alert":"x"}]})";
    // metadata may be null but must be present, unlike optional members such as category.
    EXPECT_EQ(read_error(no_metadata), "missing field `metadata`" + after(no_metadata, "\"x\"}"));

    // The array form: every member in table order, optional ones as null.
    auto array = deserialize_daemon_response(R"({"Status":[1,2,3,null,["a"]]})");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(std::get<DaemonStatus>(array->data).active_collectors, std::vector<std::string>{"a"});
    const std::string short_array = R"({"Status":[1,2,3,null]})";
    // In array form even an optional member needs its place. Four elements are too few, and the
    // error points at the closing bracket.
    EXPECT_EQ(read_error(short_array),
              "invalid length 4, expected struct DaemonStatus with 5 elements" + after(short_array, "null]"));
    const std::string long_array = R"({"Status":[1,2,3,null,[],7]})";
    // After the fifth element only the closing bracket may follow. The token ends on the comma,
    // and the extra 1 moves the column on to the 7.
    EXPECT_EQ(read_error(long_array), "trailing characters" + after(long_array, "[],", 1));
    const std::string short_process = R"({"LiveSnapshot":{"active_window":"a","top_processes":[["cc"]],"idle_seconds":1,"focus_state":"f"}})";
    // The length rule holds for nested records too, here with two elements for a process.
    EXPECT_EQ(read_error(short_process),
              "invalid length 1, expected struct ProcessInfo with 2 elements" + after(short_process, "[\"cc\"]"));
    const std::string not_record = R"({"Status":5})";
    EXPECT_EQ(read_error(not_record), "invalid type: integer `5`, expected struct DaemonStatus" + after(not_record, "5"));
    const std::string chat_string = R"({"ChatResponse":"hi"})";
    // A lone string is not taken as shorthand for a record whose main member is a string.
    EXPECT_EQ(read_error(chat_string),
              "invalid type: string \"hi\", expected struct ChatResponse" + after(chat_string, "\"hi\""));
}

TEST(MonitorProtocol, ValueRules) {
    // Puts one bad value into an otherwise valid line, so that the error can come only from that
    // member. The old value is taken to end at the next comma or brace, which works because no
    // value in the template contains either. The changed line is returned as well, since the
    // caller needs it to work out the column.
    auto value_error = [](std::string member, std::string value) {
        std::string line = R"({"LiveSnapshot":{"active_window":"a","top_processes":[],"idle_seconds":1,"focus_state":"f"}})";
        std::string key = "\"" + member + "\":";
        size_t at = line.find(key) + key.size();
        size_t end = line.find_first_of(",}", at);
        line.replace(at, end - at, value);
        return std::pair{line, read_error(line)};
    };
    struct Case {
        std::string member, value, description;
        size_t column_offset;  // 0: after the value; 1: at the value (values that open a container)
    };
    // The wording depends on how the number was read. -1 is an integer outside the range, hence
    // "invalid value". 1e3 is floating point because of its exponent, even though it is whole,
    // hence "invalid type". 18446744073709551616 is 2 to the power of 64, one more than an
    // unsigned 64-bit integer holds, so it is read as floating point too.
    const Case cases[] = {
        {"idle_seconds", "12.5", "invalid type: floating point `12.5`, expected u64", 0},
        {"idle_seconds", "-1", "invalid value: integer `-1`, expected u64", 0},
        {"idle_seconds", "1e3", "invalid type: floating point `1000.0`, expected u64", 0},
        {"idle_seconds", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64", 0},
        {"idle_seconds", "\"3\"", "invalid type: string \"3\", expected u64", 0},
        {"idle_seconds", "true", "invalid type: boolean `true`, expected u64", 0},
        {"idle_seconds", "null", "invalid type: null, expected u64", 0},
        {"active_window", "7", "invalid type: integer `7`, expected a string", 0},
        {"active_window", "[1]", "invalid type: sequence, expected a string", 1},
        {"top_processes", "{}", "invalid type: map, expected a sequence", 1},
    };
    for (const auto& c : cases) {
        auto [line, error] = value_error(c.member, c.value);
        // The 3 covers two quotes and the colon, so start is the number of bytes before the value.
        // For active_window the key lies at offset 17, and 17 + 13 + 3 gives 33. The value 7 is
        // read before it is refused, at column 34; the array [1] is refused without taking its
        // bracket, at column 33.
        size_t start = line.find("\"" + c.member + "\":") + c.member.size() + 3;
        size_t column = c.column_offset ? start : start + c.value.size();
        EXPECT_EQ(error, c.description + " at line 1 column " + std::to_string(column)) << line;
    }
    // Integers fit their type; floats take integers.
    EXPECT_EQ(read_error(R"({"Status":{"uptime_secs":18446744073709551615,"events_collected":0,"db_size_bytes":0,"last_sync":-9223372036854775808,"active_collectors":[]}})"),
              "ok");
    const std::string i64_over = R"({"Status":{"uptime_secs":1,"events_collected":0,"db_size_bytes":0,"last_sync":9223372036854775808,"active_collectors":[]}})";
    // This is 2 to the power of 63, one too many for a signed member but still a readable unsigned
    // integer. The error therefore speaks of an invalid value and not of a floating point number.
    EXPECT_EQ(read_error(i64_over),
              "invalid value: integer `9223372036854775808`, expected i64" + after(i64_over, "9223372036854775808"));
    const std::string bool_num = R"({"ChatResponse":{"response":"r","refresh_tasks":1}})";
    // Numbers do not stand in for booleans, not even 0 and 1.
    EXPECT_EQ(read_error(bool_num), "invalid type: integer `1`, expected a boolean" + after(bool_num, ":1"));
}

// The envelope is either a bare name or an object with exactly one member. Anything else fails,
// and so does malformed JSON at any depth below it.
TEST(MonitorProtocol, EnvelopeAndSyntaxErrors) {
    struct Case {
        std::string line;
        // "ok" marks a line that is accepted, as with blanks, tabs and carriage returns after the
        // value.
        std::string error;
    };
    // A known name that needs data is refused as a bare string, and that message has no position.
    // An unknown name takes nothing but null, so {"Nope":5} fails while a null would give Other. A
    // second member is an error even if it repeats the first: in {"Error":"a","Error":"b"} the
    // reader stops at column 12, the end of the first value. Input that ends early reports the
    // last column reached, such as 3 for three blanks.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"[]", "expected value at line 1 column 1"},
        {"5", "expected value at line 1 column 1"},
        {R"("Status")", "invalid type: unit variant, expected newtype variant"},
        {R"("Error")", "invalid type: unit variant, expected newtype variant"},
        {R"("LiveSnapshot")", "invalid type: unit variant, expected newtype variant"},
        {R"("Shutdown" x)", "trailing characters at line 1 column 12"},
        {R"("Shutdown")" "\t\r ", "ok"},
        {R"("Shut)", "EOF while parsing a string at line 1 column 5"},
        {R"({"Shutdown":{}})", "invalid type: map, expected unit at line 1 column 12"},
        {R"({"Nope":5})", "invalid type: integer `5`, expected unit at line 1 column 9"},
        {R"({"Nope":"x"})", "invalid type: string \"x\", expected unit at line 1 column 11"},
        {R"({"Error":"a","Error":"b"})", "expected value at line 1 column 12"},
        {R"({"Error":"a","Status":{}})", "expected value at line 1 column 12"},
        {R"({"Error":"a")", "EOF while parsing an object at line 1 column 12"},
        {R"({"Error":"a"} {)", "trailing characters at line 1 column 15"},
        {R"({"Error":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"Error" "a"})", "expected `:` at line 1 column 10"},
        {R"({"Error":)", "EOF while parsing a value at line 1 column 9"},
        {"{}", "expected value at line 1 column 2"},
        {"{1:2}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {"{", "EOF while parsing a value at line 1 column 1"},
        {R"({"Error":"bad \q"})", "invalid escape at line 1 column 16"},
        {R"({"Error":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
        {"{\"Error\":\"tab\there\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {R"({"MetricsResponse":[)", "EOF while parsing a list at line 1 column 20"},
        {R"({"Status":{"uptime_secs":01}})", "invalid number at line 1 column 27"},
        {R"({"Status":{"uptime_secs":1 "x":2}})", "expected `,` or `}` at line 1 column 28"},
        {R"({"Status":{"uptime_secs":1,}})", "trailing comma at line 1 column 28"},
        {R"({"Status":{5:1}})", "key must be a string at line 1 column 12"},
        {R"({"Status":{"uptime_secs":tru}})", "expected ident at line 1 column 29"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.line), c.error) << c.line;
    const std::string comma = R"({"Status":{"uptime_secs":1,"events_collected":0,"db_size_bytes":0,"active_collectors":["a",]}})";
    // The token ends on the comma, and the extra 1 points at the bracket that follows it.
    EXPECT_EQ(read_error(comma), "trailing comma" + after(comma, "\"a\",", 1));
    const std::string wrong_element = R"({"MetricsResponse":[1]})";
    // A wrong element is reported under the name of the record the list should hold, at the end of
    // that element.
    EXPECT_EQ(read_error(wrong_element), "invalid type: integer `1`, expected struct AggregatedMetric" + after(wrong_element, "[1"));
}

TEST(MonitorProtocol, NestingLimit) {
    // metadata accepts any JSON, so the nested arrays can meet no other error than the limit on
    // depth.
    auto alert_with_depth = [](int depth) {
        return R"({"SecurityAlerts":[{"timestamp":1,"event_type":"e","severity":"s","alert":"a","metadata":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}]}";
    };
    // The envelope, the list and the record make three: 124 more arrays are the most.
    auto ok = deserialize_daemon_response(alert_with_depth(124));
    ASSERT_TRUE(ok) << ok.error();
    std::string deep = alert_with_depth(125);
    // The run of 125 brackets starts with the first array of metadata; the list's own bracket is
    // followed by a brace and does not match. Adding 124 gives the offset of the innermost
    // bracket, which opens level 128.
    size_t last_open = deep.find(std::string(125, '[')) + 124;
    // The reader gives up on the opening bracket that goes too deep, before it sees what is
    // inside.
    EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column " + std::to_string(last_open + 1));
    // A very deep line is refused, not a stack overflow.
    EXPECT_NE(read_error(alert_with_depth(100000)).find("recursion limit exceeded"), std::string::npos);
}
