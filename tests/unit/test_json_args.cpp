/*
 * Checks how typed command arguments are read from an IPC payload, along with the encoding and
 * JSON helpers. The argument tests build an Invocation, ask for one named argument as a C++ type
 * and compare the exact error text, because failures come back as values and not as exceptions.
 * Duplicate keys survive parsing so that record decoding can refuse them. Pair is a local record
 * whose JsonDecode specialisation sends a struct down the same path as the built-in types. State
 * lookup differs: it goes through the App by type and reads no payload.
 */
#include <gtest/gtest.h>

#include "shell/args.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

using namespace corvanta;

namespace {

// EXPECT is used because ASSERT cannot appear in a function that returns a value. After a parse
// failure the test is already marked failed and carries on with an empty object, so nothing
// dereferences a missing result.
Invocation invocation(const std::string& command, const std::string& payload_json) {
    Invocation inv;
    inv.command = command;
    auto parsed = parse_json_keep_duplicates(payload_json);
    EXPECT_TRUE(parsed) << payload_json;
    inv.payload.body = parsed ? *parsed : Json::object();
    return inv;
}

// Sample record with a required string, an optional one and an integer. The member b may be absent
// or null in the payload.
struct Pair {
    std::string a;
    std::optional<std::string> b;
    int64_t n = 0;
};

}  // namespace

namespace corvanta {
// The specialisation has to sit in a namespace enclosing the template and come before the first
// arg<Pair>, which would otherwise instantiate the general one. The order of the fields is also
// the order of the array form, so ["x",null,1] fills a, b and n in turn.
template <>
struct JsonDecode<Pair> {
    static Expected<Pair> decode(const Json& j) {
        return decode_record<Pair>(j, "Pair", field("a", &Pair::a), field("b", &Pair::b), field("n", &Pair::n));
    }
};
}  // namespace corvanta

TEST(Z85, ReferenceVector) {
    const uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(bytes), "HelloWorld");
    std::vector<uint8_t> key(16, 0xAB);
    // Z85 turns every 4 bytes into 5 characters, so 16 bytes give 20, just as the 8 bytes above
    // give 10.
    EXPECT_EQ(z85_encode(key).size(), 20u);
}

TEST(Base64, RoundTripAndPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
    for (const auto& [plain, encoded] : cases) {
        std::vector<uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64_encode(bytes), encoded);
        auto back = base64_decode(encoded);
        ASSERT_TRUE(back.has_value()) << encoded;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    // One example each of a wrong length, too much padding, a character outside the alphabet and
    // data after the padding.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg=="}) EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Json, DuplicateKeysAreKeptForRecordsAndCollapsedOtherwise) {
    auto parsed = parse_json_keep_duplicates(R"({"a":1,"a":2,"b":{"c":1,"c":3}})");
    ASSERT_TRUE(parsed);
    std::string_view dup;
    // Both levels hold a duplicate, \"a\" outside and \"c\" inside, and the outer one is the one
    // reported.
    EXPECT_TRUE(has_duplicate_key(*parsed, &dup));
    EXPECT_EQ(dup, "a");
    // With duplicates kept, a lookup returns the last value, the same one that normalising keeps
    // at both levels.
    EXPECT_EQ(find_member(*parsed, "a")->get<int>(), 2);
    EXPECT_EQ(normalize_json(*parsed).dump(), R"({"a":2,"b":{"c":3}})");
    EXPECT_FALSE(parse_json_keep_duplicates("{\"a\":1} x"));
    EXPECT_TRUE(parse_json_keep_duplicates("[1] \r\n\t"));
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
    Json j = std::string("a\xFFz");
    // The byte FF can never occur in UTF-8, so it becomes U+FFFD, written here as its three bytes
    // EF BF BD.
    EXPECT_EQ(dump_json(j), "\"a\xEF\xBF\xBDz\"");
}

TEST(Args, RequiredArgumentFailures) {
    struct Case {
        const char* payload;
        const char* expected;
    };
    // An array payload has no keys, so it reports a missing key just as an empty object does. A
    // key that is present with null is a type error instead, and the number 1 is not taken as
    // true.
    const Case cases[] = {
        {"{}", "invalid args `alwaysOnTop` for command `set_always_on_top`: command set_always_on_top missing required "
               "key alwaysOnTop"},
        {"[true]", "invalid args `alwaysOnTop` for command `set_always_on_top`: command set_always_on_top missing "
                   "required key alwaysOnTop"},
        {R"({"alwaysOnTop":"yes"})", "invalid args `alwaysOnTop` for command `set_always_on_top`: invalid type: "
                                     "string \"yes\", expected a boolean"},
        {R"({"alwaysOnTop":null})",
         "invalid args `alwaysOnTop` for command `set_always_on_top`: invalid type: null, expected a boolean"},
        {R"({"alwaysOnTop":1})",
         "invalid args `alwaysOnTop` for command `set_always_on_top`: invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto inv = invocation("set_always_on_top", c.payload);
        auto v = arg<bool>(inv, "alwaysOnTop");
        ASSERT_FALSE(v) << c.payload;
        EXPECT_EQ(v.error(), c.expected) << c.payload;
    }
    // Keys the command does not ask for are ignored.
    auto ok = invocation("set_always_on_top", R"({"alwaysOnTop":true,"extra":[1,2]})");
    auto v = arg<bool>(ok, "alwaysOnTop");
    ASSERT_TRUE(v);
    EXPECT_TRUE(*v);
}

TEST(Args, BytesPayload) {
    Invocation inv;
    inv.command = "save_screenshot";
    inv.payload.body = Bytes{1, 2, 3};
    auto v = arg<Bytes>(inv, "imageData");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(),
              "invalid args `imageData` for command `save_screenshot`: command save_screenshot expected a value for "
              "key imageData but the IPC call used a bytes payload");
    // Being optional does not help here: a bytes payload is an error even for an argument that may
    // be absent, whereas a JSON payload that is not an object counts as having no such key.
    auto o = opt_arg<std::string>(inv, "context");
    ASSERT_FALSE(o);
}

TEST(Args, OptionalArguments) {
    // Four ways to have no value: key absent, key null, and two payloads that are not objects.
    // Each succeeds with an empty optional.
    for (const char* payload : {"{}", R"({"context":null})", "[1,2]", "\"text\""}) {
        auto inv = invocation("analyze_screenshot", payload);
        auto v = opt_arg<std::string>(inv, "context");
        ASSERT_TRUE(v) << payload;
        EXPECT_FALSE(v->has_value()) << payload;
    }
    // A value that is present must still have the right type; it is not quietly treated as absent.
    auto inv = invocation("analyze_screenshot", R"({"context":5})");
    auto v = opt_arg<std::string>(inv, "context");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "invalid args `context` for command `analyze_screenshot`: invalid type: integer `5`, "
                         "expected a string");
}

TEST(Args, NumbersAndBytes) {
    struct Case {
        const char* payload;
        bool ok;
        const char* reason;
    };
    // The largest int64 passes, and one more is an invalid value because it is an integer that
    // does not fit. A floating point number is an invalid type even when it is whole, as 2.0
    // shows.
    const Case ints[] = {
        {R"({"n":-5})", true, ""},
        {R"({"n":9223372036854775807})", true, ""},
        {R"({"n":9223372036854775808})", false, "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"n":1.5})", false, "invalid type: floating point `1.5`, expected i64"},
        {R"({"n":2.0})", false, "invalid type: floating point `2.0`, expected i64"},
        {R"({"n":"3"})", false, "invalid type: string \"3\", expected i64"},
    };
    for (const auto& c : ints) {
        auto inv = invocation("query_daemon_metrics", c.payload);
        auto v = arg<int64_t>(inv, "n");
        ASSERT_EQ(v.ok(), c.ok) << c.payload;
        if (!c.ok) {
            EXPECT_EQ(v.error(), std::string("invalid args `n` for command `query_daemon_metrics`: ") + c.reason);
        }
    }
    // Bytes come as an array of numbers, each from 0 to 255. Base64 text is refused, since a
    // string is not a sequence.
    const Case bytes[] = {
        {R"({"d":[0,255,7]})", true, ""},
        {R"({"d":[256]})", false, "invalid value: integer `256`, expected u8"},
        {R"({"d":[-1]})", false, "invalid value: integer `-1`, expected u8"},
        {R"({"d":"AAA="})", false, "invalid type: string \"AAA=\", expected a sequence"},
    };
    for (const auto& c : bytes) {
        auto inv = invocation("save_screenshot", c.payload);
        auto v = arg<Bytes>(inv, "d");
        ASSERT_EQ(v.ok(), c.ok) << c.payload;
        if (!c.ok) {
            EXPECT_EQ(v.error(), std::string("invalid args `d` for command `save_screenshot`: ") + c.reason);
        }
    }
}

TEST(Args, RecordForms) {
    struct Case {
        const char* payload;
        const char* reason;  // nullptr: decodes
    };
    // Records decode from an object or from an array by position. In an object, unknown keys are
    // skipped and b may be missing, but a repeated field is an error. An array must have exactly
    // three elements: two are too few even though the optional b is given as null, and four are
    // too many.
    const Case cases[] = {
        {R"({"r":{"a":"x","n":1}})", nullptr},
        {R"({"r":{"a":"x","b":null,"n":1,"other":true}})", nullptr},
        {R"({"r":["x",null,1]})", nullptr},
        {R"({"r":{"n":1}})", "missing field `a`"},
        {R"({"r":{"a":"x","a":"y","n":1}})", "duplicate field `a`"},
        {R"({"r":{"a":5,"n":1}})", "invalid type: integer `5`, expected a string"},
        {R"({"r":["x",null]})", "invalid length 2, expected struct Pair with 3 elements"},
        {R"({"r":["x",null,1,2]})", "invalid length 4, expected fewer elements in array"},
        {R"({"r":"x"})", "invalid type: string \"x\", expected struct Pair"},
        {R"({"r":null})", "invalid type: null, expected struct Pair"},
    };
    for (const auto& c : cases) {
        auto inv = invocation("login", c.payload);
        auto v = arg<Pair>(inv, "r");
        if (!c.reason) {
            // The streamed error is evaluated only when the assertion fails, so a decoded value is
            // never asked for its error.
            ASSERT_TRUE(v) << c.payload << " -> " << v.error();
            EXPECT_EQ(v->a, "x");
            EXPECT_EQ(v->n, 1);
            continue;
        }
        ASSERT_FALSE(v) << c.payload;
        EXPECT_EQ(v.error(), std::string("invalid args `r` for command `login`: ") + c.reason);
    }
}

TEST(Args, StateLookup) {
    App app(std::make_shared<AppConfig>());
    Invocation inv;
    inv.command = "play_beep";
    inv.app = &app;
    // State is found by its C++ type, so a type local to this test cannot meet anything registered
    // elsewhere.
    struct Beeper {};
    auto missing = state_arg<Beeper>(inv, "state");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "state not managed for field `state` on command `play_beep`: the state is not registered");
    auto first = std::make_shared<Beeper>();
    app.manage(first);
    app.manage(std::make_shared<Beeper>());  // a second object of the type is dropped
    auto found = state_arg<Beeper>(inv, "state");
    ASSERT_TRUE(found);
    // Pointer identity shows that the first object stayed registered; two empty Beepers could not
    // be told apart otherwise.
    EXPECT_EQ(found->get(), first.get());
}
