/*
 * Checks the text codecs, the JSON parsers and writer, and the decoding of command arguments into
 * C++ types. The argument tests mostly follow one path: invocation() parses payload text into an
 * Invocation, then arg or opt_arg picks out one key and gives either a typed value or an error
 * whose full text is compared. The tests of parse_call_json use parse_json_keep_duplicates as
 * their yardstick: both results go through normalize_json and dump_json and must give equal text.
 * The writer is measured in the same way against nlohmann's own dump. Each test builds its own
 * data, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "shell/core/args.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

using namespace corvanta;

namespace {

// Call may turn an array of small integers into one compact binary value, while KeepDuplicates
// leaves it as an array of numbers. A table run with both shows that the decoders give the same
// answer for either form.
enum class Parser { Call, KeepDuplicates };

// Payloads as the router parses them by default; tables of argument cases run with both parsers,
// since a command may receive either form of a byte array.
Invocation invocation(const std::string& command, const std::string& payload_json, Parser parser = Parser::Call) {
    Invocation inv;
    inv.command = command;
    auto parsed =
        parser == Parser::Call ? parse_call_json(payload_json) : parse_json_keep_duplicates(payload_json);
    // A fatal ASSERT needs a function returning void, so this one only records the failure. The
    // empty object below then stands in for the body, and the caller goes on without dereferencing
    // a failed result.
    EXPECT_TRUE(parsed) << payload_json;
    inv.payload.body = parsed ? *parsed : Json::object();
    return inv;
}

// Mixes a required string, an optional string and an integer, so that one record can show a
// missing field, a null that is accepted and a wrong type.
struct Pair {
    std::string a;
    std::optional<std::string> b;
    int64_t n = 0;
};

// Both members are small unsigned integers, so the positional form [3,4] is itself an array that
// the call parser makes compact. A record must then be decoded from a binary value.
struct Point {
    uint8_t x = 0;
    uint16_t y = 0;
};

}  // namespace

namespace corvanta {
// An explicit specialization has to be declared before the first use that would instantiate it, so
// both stand ahead of the tests that call arg<Pair> and arg<Point>.
template <>
struct JsonDecode<Pair> {
    static Expected<Pair> decode(const Json& j) {
        // The order of the fields is also the order of the array form: ["x",null,1] fills a, b and
        // n in turn. Reordering them changes which payloads decode and which error comes first.
        return decode_record<Pair>(j, "Pair", field("a", &Pair::a), field("b", &Pair::b), field("n", &Pair::n));
    }
};
template <>
struct JsonDecode<Point> {
    static Expected<Point> decode(const Json& j) {
        return decode_record<Point>(j, "Point", field("x", &Point::x), field("y", &Point::y));
    }
};
}  // namespace corvanta

TEST(Z85, ReferenceVector) {
    const uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(bytes), "HelloWorld");
    // Four bytes become five characters, so 16 bytes must give 16 / 4 * 5 = 20.
    std::vector<uint8_t> key(16, 0xAB);
    EXPECT_EQ(z85_encode(key).size(), 20u);
}

TEST(Base64, RoundTripAndPadding) {
    // The lengths 0 to 5 cover each remainder modulo three, twice over: remainder 1 ends in two
    // padding signs, remainder 2 in one, remainder 0 in none.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
    for (const auto& [plain, encoded] : cases) {
        std::vector<uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64_encode(bytes), encoded);
        auto back = base64_decode(encoded);
        ASSERT_TRUE(back.has_value()) << encoded;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    // In turn: a length that is not a multiple of four, too much padding, a character outside the
    // alphabet in a text of valid length, and more data after the padding.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg=="}) EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Json, DuplicateKeysAreKeptForRecordsAndCollapsedOtherwise) {
    // Keys repeat on two levels, so the lines below can tell the outer duplicate, which is the one
    // reported, from the inner one.
    auto parsed = parse_json_keep_duplicates(R"({"a":1,"a":2,"b":{"c":1,"c":3}})");
    ASSERT_TRUE(parsed);
    std::string_view dup;
    EXPECT_TRUE(has_duplicate_key(*parsed, &dup));
    EXPECT_EQ(dup, "a");
    // A lookup by name gives the last of the repeated members, the same value that normalize_json
    // keeps.
    EXPECT_EQ(find_member(*parsed, "a")->get<int>(), 2);
    EXPECT_EQ(normalize_json(*parsed).dump(), R"({"a":2,"b":{"c":3}})");
    // After the document only white space may follow; a stray letter makes the whole text fail.
    EXPECT_FALSE(parse_json_keep_duplicates("{\"a\":1} x"));
    EXPECT_TRUE(parse_json_keep_duplicates("[1] \r\n\t"));
}

// A depth of 2 gives "[[]]"; the innermost array is empty and counts as a level.
static std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, EveryParserRefusesDeepDocumentsAndNulBytes) {
    using Parse = std::function<std::optional<std::string>(std::string_view)>;  // the error, if any
    // The parsers need not share a result type, so this generic lambda reduces each result to its
    // error text, or to nullopt on success, and one table can hold them all.
    auto error_of = [](auto result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::pair<const char*, Parse> parsers[] = {
        {"keep duplicates", [&](std::string_view t) { return error_of(parse_json_keep_duplicates(t)); }},
        {"call", [&](std::string_view t) { return error_of(parse_call_json(t)); }},
        {"last wins", [&](std::string_view t) { return error_of(parse_json(t)); }},
        {"sorted", [&](std::string_view t) { return error_of(parse_json_sorted(t)); }},
    };
    std::string deepest_object;
    // Builds objects nested to the limit exactly; with a limit of 2 the text would be
    // {"k":{"k":1}}. The number inside adds no level.
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) deepest_object += "{\"k\":";
    deepest_object += "1" + std::string(kMaxJsonDepth, '}');
    struct Case {
        std::string text;
        std::optional<std::string_view> error;  // nullopt: parses
    };
    // The limit itself parses and one level more is refused, with objects and arrays counted
    // together. The texts with a NUL pass their length explicitly, since a string built from a
    // plain literal would stop at the first NUL: {"a":1} is 7 bytes, the NUL 1 and {"b":2} 7,
    // hence 15.
    const Case cases[] = {
        {nested_arrays(kMaxJsonDepth), std::nullopt},
        {deepest_object, std::nullopt},
        {nested_arrays(kMaxJsonDepth + 1), kJsonTooDeep},
        {"{\"a\":" + nested_arrays(kMaxJsonDepth), kJsonTooDeep},
        {nested_arrays(100000), kJsonTooDeep},
        {std::string(100000, '['), kJsonTooDeep},  // refused before the missing ends are noticed
        {std::string("{\"a\":1}\0{\"b\":2}", 15), kJsonNulByte},
        {std::string("[1]\0", 4), kJsonNulByte},
        {std::string("\0", 1), kJsonNulByte},
        {std::string("[\"a\0b\"]", 7), kJsonNulByte},
        {R"(["a\u0000b"])", std::nullopt},  // an escaped NUL inside a string is text like any other
    };
    for (const auto& [name, parse] : parsers) {
        for (const auto& c : cases) {
            auto error = parse(c.text);
            // Fatal, because the comparison below dereferences the parser's error. Only the first
            // 40 characters are printed, as some of the texts have 100000 or more.
            ASSERT_EQ(error.has_value(), c.error.has_value()) << name << ": " << c.text.substr(0, 40);
            if (c.error) {
                EXPECT_EQ(*error, *c.error) << name << ": " << c.text.substr(0, 40);
            }
        }
    }
}

TEST(Json, CallParserCompactsByteArraysThatReadBackAsNumbers) {
    struct Case {
        const char* text;
        const char* binary_path;  // JSON pointer of the value that becomes compact, or nullptr
    };
    // An array becomes compact when it is not empty and holds nothing but integers from 0 to 255.
    // One element such as 256, -1, 2.0 or null keeps the whole array as it was. In [[1,2],[3]] the
    // outer array holds arrays and stays, while the inner ones are converted, hence the path
    // "/d/0".
    const Case cases[] = {
        {R"({"d":[0,255,7]})", "/d"},
        {"[1,2,3]", ""},
        {R"({"d":[[1,2],[3]]})", "/d/0"},
        {R"({"d":[1,[2]]})", "/d/1"},
        {R"({"d":[1,2,{"a":[3]}]})", "/d/2/a"},
        {R"({"d":[1,256]})", nullptr},
        {R"({"d":[1,-1]})", nullptr},
        {R"({"d":[1,2.0]})", nullptr},
        {R"({"d":[1,"2"]})", nullptr},
        {R"({"d":[1,null]})", nullptr},
        {R"({"d":[1,true]})", nullptr},
        {R"({"d":[]})", nullptr},
        {R"({"d":[1],"d":[2,3]})", "/d"},
    };
    for (const auto& c : cases) {
        auto compact = parse_call_json(c.text);
        ASSERT_TRUE(compact) << c.text;
        if (c.binary_path) {
            EXPECT_TRUE(compact->at(Json::json_pointer(c.binary_path)).is_binary()) << c.text;
        } else {
            // nlohmann's own dump writes a binary value as an object with a "bytes" key, so the
            // absence of that word shows that nothing was made compact. dump_json would not show
            // it, as it writes the numbers.
            EXPECT_EQ(compact->dump().find("bytes"), std::string::npos) << c.text << " -> " << compact->dump();
        }
        // Read back as a Json value, the document is the one the plain parser gives.
        auto plain = parse_json_keep_duplicates(c.text);
        ASSERT_TRUE(plain);
        EXPECT_EQ(dump_json(normalize_json(*compact)), dump_json(normalize_json(*plain))) << c.text;
        // The duplicate key stays visible for record decoding.
        EXPECT_EQ(has_duplicate_key(*compact), has_duplicate_key(*plain)) << c.text;
    }
}

// Long byte arrays are decoded ahead of the reader; the outcome must be the reader's own, errors
// and their positions included.
TEST(Json, LongByteArraysGiveWhatTheReaderGives) {
    // Makes count consecutive values modulo 256 with a chosen separator; run(0, 3) gives
    // "[0,1,2]".
    auto run = [](int first, int count, const char* sep = ",") {
        std::string out = "[";
        for (int i = 0; i < count; ++i) out += (i ? sep : "") + std::to_string((first + i) % 256);
        return out + "]";
    };
    const std::string long_run = run(200, 40);
    struct Case {
        std::string text;
        const char* binary_path;  // nullptr: nothing compact; "" for the root
    };
    // The expression std::string(long_run, 1, long_run.size() - 2) takes the run without its
    // brackets, so the table can add one more element after forty good ones. The byte decoder has
    // then covered a long stretch before it meets what it can't accept. The last two entries lie
    // on either side of the depth limit: long_run is a level itself, so kMaxJsonDepth - 1 brackets
    // around it still parse and kMaxJsonDepth do not.
    const Case cases[] = {
        {long_run, ""},
        {R"({"a":)" + long_run + R"(,"b":"x[1,2]\"[","c":[)" + long_run + "," + run(0, 3) + "]}", "/c/0"},
        {R"({"s":")" + long_run + R"("})", nullptr},  // inside a string it stays text
        {R"({"s":"\")" + long_run + R"("})", nullptr},
        {run(0, 40, " ,\n\t"), ""},
        {"[" + std::string(long_run, 1, long_run.size() - 2) + ",256]", nullptr},
        {"[" + std::string(long_run, 1, long_run.size() - 2) + ",1.0]", nullptr},
        {"[" + std::string(long_run, 1, long_run.size() - 2) + ",1e2]", nullptr},
        {"[" + std::string(long_run, 1, long_run.size() - 2) + ",-1]", nullptr},
        {"[" + std::string(long_run, 1, long_run.size() - 2) + ",\"1\"]", nullptr},
        // Invalid documents: the error text names the place in the text as it came.
        {"[" + std::string(long_run, 1, long_run.size() - 2) + ",01]", nullptr},
        {"[" + std::string(long_run, 1, long_run.size() - 2) + ",]", nullptr},
        {long_run + " x", nullptr},
        {R"({"a":)" + long_run + R"(,"b":tru})", nullptr},
        {R"({"a":)" + long_run, nullptr},
        {std::string(kMaxJsonDepth - 1, '[') + long_run + std::string(kMaxJsonDepth - 1, ']'), ""},
        {std::string(kMaxJsonDepth, '[') + long_run + std::string(kMaxJsonDepth, ']'), nullptr},
    };
    for (const auto& c : cases) {
        auto compact = parse_call_json(c.text);
        auto plain = parse_json_keep_duplicates(c.text);
        // Once both are known to agree, testing plain alone is enough: after the check below,
        // neither result is dereferenced when it holds an error.
        ASSERT_EQ(compact.ok(), plain.ok()) << c.text;
        if (!plain) {
            EXPECT_EQ(compact.error(), plain.error()) << c.text;
            continue;
        }
        EXPECT_EQ(dump_json(normalize_json(*compact)), dump_json(normalize_json(*plain))) << c.text;
        if (c.binary_path) {
            std::string path = c.binary_path;
            // For the deeply nested entry the table says "" although the compact value lies at the
            // bottom. The path starts at the first inner element, and the loop below goes down
            // through arrays of one element until it meets something else.
            if (path.empty() && c.text.starts_with("[[")) path = "/0";
            const Json* at = &compact->at(Json::json_pointer(path));
            while (at->is_array() && at->size() == 1) at = &(*at)[0];
            EXPECT_TRUE(at->is_binary()) << c.text;
        } else {
            // Compared without normalizing, so member order and repeated keys must match too. The
            // line after it is still needed, because dump_json gives the same text for a compact
            // value and for its numbers.
            EXPECT_EQ(dump_json(*compact), dump_json(*plain)) << c.text;
            EXPECT_EQ(compact->dump().find("\"bytes\""), std::string::npos) << c.text;
        }
    }
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
    // The byte 0xFF can't occur in valid UTF-8; the writer must put U+FFFD in its place, which is
    // EF BF BD, and keep the letters around it.
    Json j = std::string("a\xFFz");
    EXPECT_EQ(dump_json(j), "\"a\xEF\xBF\xBDz\"");
}

// The host's writer copies plain runs of a string at once; what it writes must stay what nlohmann's
// serializer writes (compact, invalid UTF-8 replaced), with and without ensure_ascii.
TEST(Json, DumpWritesWhatNlohmannWrites) {
    std::vector<Json> values;
    std::string every_ascii;
    // Starts at 1 and takes in the control characters, the quote, the backslash and 0x7F. NUL has
    // its own value below, where the length 13 also takes in the literal's terminator, so that
    // text begins and ends with a NUL.
    for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
    values.emplace_back(every_ascii);
    values.emplace_back(std::string("\0 nul inside", 13));
    // The nine valid pieces must stay in front, since a loop further down takes the first nine by
    // count. In "a\x80" "b" the literal is split because the hex escape would otherwise take the b
    // as another digit.
    const std::string pieces[] = {
        "caf\xC3\xA9", "\xE2\x82\xAC euro", "\xF0\x9F\x98\x80 smile", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
        "\xE2\x80\xA8 line separator", "\x7F", "\"quoted\" \\ back", "tab\tnew\nline\r\x08\x0C\x01\x1F",
        // broken: a lone continuation, an overlong form, a surrogate, past U+10FFFF, cut short
        "a\x80" "b", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "end \xE2\x82",
    };
    for (const auto& piece : pieces) {
        values.emplace_back(piece);
        // The same piece at each offset of an eight-byte word and across the edges of the scan's
        // blocks (16 and 64 bytes), inside a long plain run.
        for (int offset : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 47, 62, 63, 64, 65, 127, 128}) {
            values.emplace_back(std::string(static_cast<std::size_t>(offset), 'x') + piece + std::string(20, 'y'));
            values.emplace_back(std::string(static_cast<std::size_t>(offset), 'x') + piece + std::string(150, 'y'));
        }
    }
    // Long texts with something to escape every few bytes, so that many blocks hold several marks:
    // of the valid pieces only (the first nine), and of all of them.
    for (std::size_t kinds : {std::size_t{9}, std::size(pieces)}) {
        for (std::size_t every : {1, 3, 13, 37, 64, 65}) {
            std::string text;
            for (std::size_t i = 0; text.size() < 3000; ++i) {
                text += std::string(every, static_cast<char>('a' + i % 26));
                text += pieces[i % kinds];
            }
            values.emplace_back(text);
        }
    }
    // Texts that escape far more than the writer's first guess of their size: a short plain run,
    // then one escape, many times, so the storage grows at every place inside a block.
    for (const char* escaped : {"\x01", "\n", "\xF0\x9F\x98\x80"}) {
        for (std::size_t run = 10; run <= 16; ++run) {
            std::string text;
            for (int reps = 1; reps < 120; ++reps) {
                text += std::string(run, 'a') + escaped;
                // The text is added after each repetition, so for a run of 10 and a one-byte
                // escape the sizes go 11, 22 and on up to 1309. Growth of the output is thus met
                // at many different fill levels.
                values.emplace_back(text);
            }
        }
    }
    Json object = Json::object();
    object["plain"] = "text";
    // The key needs escaping as well as the values. The numbers include a negative, fractions, a
    // large exponent and the largest unsigned 64-bit integer, which would not fit a signed one.
    object["k\"ey\n\xC3\xA9"] = Json::array({1, -2, 3.5, 1e300, 0.1, std::uint64_t{18446744073709551615u}, true, nullptr});
    object["nested"] = Json::object({{"empty", Json::array()}, {"none", Json::object()}, {"s", "\xF0\x9F\x98\x80"}});
    values.push_back(object);
    values.push_back(Json::array({object, "a\xFFz", object}));
    // JSON has no form for NaN, and nlohmann writes null for it; the negative zero on the next
    // line must keep its sign.
    values.emplace_back(std::nan(""));
    values.emplace_back(-0.0);
    for (const auto& v : values) {
        for (bool ascii : {false, true}) {
            // An indent of -1 asks for the compact form. The replace handler is needed because
            // nlohmann's dump throws on invalid UTF-8 by default. The failure message is dumped
            // with ensure_ascii on, so broken or invisible characters can be read in the log.
            EXPECT_EQ(dump_json(v, ascii), v.dump(-1, ' ', ascii, Json::error_handler_t::replace))
                << v.dump(-1, ' ', true, Json::error_handler_t::replace) << " ascii " << ascii;
        }
    }
    // A compact byte value is written as its numbers, inside any value.
    Json with_bytes = Json::object({{"b", Json::binary({0, 9, 10, 99, 100, 255})}, {"s", "a\xFFz"}});
    // The expected text is spelled out here because nlohmann's dump has another form for binary
    // values. The bytes 9, 10, 99 and 100 lie where the number of digits changes.
    EXPECT_EQ(dump_json(with_bytes), "{\"b\":[0,9,10,99,100,255],\"s\":\"a\xEF\xBF\xBDz\"}");
    EXPECT_EQ(dump_json(Json::array({Json::binary({7}), "\xC3\xA9"}), true), "[[7],\"\\u00e9\"]");
    std::string appended = "x(";
    // Appends to what the string already holds; the "x(" in front must survive.
    dump_json_to(appended, Json("q\""));
    EXPECT_EQ(appended, "x(\"q\\\"\"");
}

TEST(Args, RequiredArgumentFailures) {
    struct Case {
        const char* payload;
        const char* expected;
    };
    // An array payload is not matched by position: [true] gives the same missing key error as {}.
    // Null counts as a wrong type for a required argument, not as a missing one, and 1 is not
    // taken for true.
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
    for (auto parser : {Parser::Call, Parser::KeepDuplicates})
    for (const auto& c : cases) {
        auto inv = invocation("set_always_on_top", c.payload, parser);
        auto v = arg<bool>(inv, "alwaysOnTop");
        ASSERT_FALSE(v) << c.payload;
        EXPECT_EQ(v.error(), c.expected) << c.payload;
    }
    // Keys that the command does not ask for are ignored, even when their value is an array that
    // the parser makes compact.
    auto ok = invocation("set_always_on_top", R"({"alwaysOnTop":true,"extra":[1,2]})");
    auto v = arg<bool>(ok, "alwaysOnTop");
    ASSERT_TRUE(v);
    EXPECT_TRUE(*v);
}

TEST(Args, BytesPayload) {
    Invocation inv;
    inv.command = "save_screenshot";
    // The body holds raw bytes in place of a JSON value, so there are no keys to look up.
    inv.payload.body = Bytes{1, 2, 3};
    auto v = arg<Bytes>(inv, "imageData");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(),
              "invalid args `imageData` for command `save_screenshot`: command save_screenshot expected a value for "
              "key imageData but the IPC call used a bytes payload");
    // Fails even though the argument is optional: a bytes payload is an error here, unlike a JSON
    // payload without the key.
    auto o = opt_arg<std::string>(inv, "context");
    ASSERT_FALSE(o);
}

TEST(Args, OptionalArguments) {
    // A missing key, a null and a payload that is no object at all count alike as an argument that
    // was not given.
    for (const char* payload : {"{}", R"({"context":null})", "[1,2]", "\"text\""}) {
        auto inv = invocation("analyze_screenshot", payload);
        auto v = opt_arg<std::string>(inv, "context");
        ASSERT_TRUE(v) << payload;
        // The result has two layers: the outer one says whether decoding worked, the inner
        // optional whether a value was there.
        EXPECT_FALSE(v->has_value()) << payload;
    }
    // Being optional excuses absence, not a wrong type: 5 is reported just as it would be for a
    // required string.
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
    // 9223372036854775807 is the largest int64_t. One more is an integer out of range, so it reads
    // "invalid value", whereas 2.0 is refused as "invalid type" although it has no fraction.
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
    // The arrays with 256, -1 or 2.5 can't be made compact, so the error comes from decoding the
    // elements and names the first that does not fit. A string is refused outright and not read as
    // base64.
    const Case bytes[] = {
        {R"({"d":[0,255,7]})", true, ""},
        {R"({"d":[256]})", false, "invalid value: integer `256`, expected u8"},
        {R"({"d":[-1]})", false, "invalid value: integer `-1`, expected u8"},
        {R"({"d":"AAA="})", false, "invalid type: string \"AAA=\", expected a sequence"},
        {R"({"d":[1,2.5]})", false, "invalid type: floating point `2.5`, expected u8"},
        {R"({"d":{"0":1}})", false, "invalid type: map, expected a sequence"},
    };
    for (auto parser : {Parser::Call, Parser::KeepDuplicates})
    for (const auto& c : bytes) {
        auto inv = invocation("save_screenshot", c.payload, parser);
        auto v = arg<Bytes>(inv, "d");
        ASSERT_EQ(v.ok(), c.ok) << c.payload;
        if (!c.ok) {
            EXPECT_EQ(v.error(), std::string("invalid args `d` for command `save_screenshot`: ") + c.reason);
        }
    }
}

// The texts of strings and floats in argument errors: 0x7f is escaped like the other control
// characters, and floats read as the shortest text that gives the value back.
TEST(Args, StringAndFloatTextsInErrors) {
    struct Case {
        const char* payload;
        const char* found;
    };
    const Case cases[] = {
        {R"({"n":"a\u007fb"})", R"(string "a\u{7f}b")"},
        {R"({"n":"tab\tquote\"nl\n"})", R"(string "tab\tquote\"nl\n")"},
        {R"({"n":"\u0001"})", R"(string "\u{1}")"},
        {R"({"n":"é"})", R"(string "é")"},
        {R"({"n":1e20})", "floating point `1e20`"},
        {R"({"n":1.5e-7})", "floating point `1.5e-7`"},
        {R"({"n":0.001})", "floating point `0.001`"},
        {R"({"n":-0.0})", "floating point `-0.0`"},
        {R"({"n":12345678.0})", "floating point `12345678.0`"},
    };
    for (const auto& c : cases) {
        auto inv = invocation("query_daemon_metrics", c.payload);
        // Asks for a bool because neither a string nor a float can be one, so each row ends in the
        // error text under test.
        auto v = arg<bool>(inv, "n");
        ASSERT_FALSE(v) << c.payload;
        EXPECT_EQ(v.error(), std::string("invalid args `n` for command `query_daemon_metrics`: invalid type: ") +
                                 c.found + ", expected a boolean")
            << c.payload;
    }
}

TEST(Args, RecordForms) {
    struct Case {
        const char* payload;
        const char* reason;  // nullptr: decodes
    };
    // A record may come as an object, by name, or as an array, by position. In the object b may be
    // left out or null and unknown keys are skipped, but a repeated field is an error, which works
    // only because both parsers keep duplicates. The array needs exactly three elements, and too
    // few and too many have different messages.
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
    for (auto parser : {Parser::Call, Parser::KeepDuplicates})
    for (const auto& c : cases) {
        auto inv = invocation("login", c.payload, parser);
        auto v = arg<Pair>(inv, "r");
        // The payloads that decode all carry "x" and 1, so these two checks serve each of them.
        if (!c.reason) {
            ASSERT_TRUE(v) << c.payload << " -> " << v.error();
            EXPECT_EQ(v->a, "x");
            EXPECT_EQ(v->n, 1);
            continue;
        }
        ASSERT_FALSE(v) << c.payload;
        EXPECT_EQ(v.error(), std::string("invalid args `r` for command `login`: ") + c.reason);
    }
}

// Whatever type a command asks for, a compact byte value answers as the number array it replaced.
TEST(Args, CompactByteArraysDecodeAsTheirNumbers) {
    for (auto parser : {Parser::Call, Parser::KeepDuplicates}) {
        // With the call parser all three arrays arrive as binary values, with the other as arrays
        // of numbers; the same expectations must hold on both rounds.
        auto inv = invocation("cmd", R"({"b":[0,9,255],"p":[3,4],"s":[1,2]})", parser);
        auto bytes = arg<Bytes>(inv, "b");
        ASSERT_TRUE(bytes);
        // The extra parentheses are needed because the preprocessor would split the macro's
        // arguments at the commas inside the braces.
        EXPECT_EQ(*bytes, (Bytes{0, 9, 255}));
        auto wide = arg<std::vector<uint16_t>>(inv, "b");
        ASSERT_TRUE(wide);
        EXPECT_EQ(*wide, (std::vector<uint16_t>{0, 9, 255}));
        // Even a command that asks for raw JSON gets an ordinary array back, so its code never has
        // to deal with a binary value.
        auto any = arg<Json>(inv, "b");
        ASSERT_TRUE(any);
        EXPECT_TRUE(any->is_array());
        EXPECT_EQ(dump_json(*any), "[0,9,255]");
        auto point = arg<Point>(inv, "p");
        ASSERT_TRUE(point) << point.error();
        EXPECT_EQ(point->x, 3);
        EXPECT_EQ(point->y, 4);
        auto maybe = opt_arg<std::vector<int64_t>>(inv, "b");
        ASSERT_TRUE(maybe);
        EXPECT_EQ(maybe->value(), (std::vector<int64_t>{0, 9, 255}));
        // The errors must not reveal the compact form either: a string argument reports a
        // "sequence", and a list of strings names its first element, the integer 1.
        auto text = arg<std::string>(inv, "s");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "invalid args `s` for command `cmd`: invalid type: sequence, expected a string");
        auto strings = arg<std::vector<std::string>>(inv, "s");
        ASSERT_FALSE(strings);
        EXPECT_EQ(strings.error(), "invalid args `s` for command `cmd`: invalid type: integer `1`, expected a string");
    }
}

TEST(Args, StateLookup) {
    App app(std::make_shared<AppConfig>());
    Invocation inv;
    inv.command = "play_beep";
    // The invocation points at app, which is declared first and so outlives it.
    inv.app = &app;
    struct Beeper {};
    // The object is found by its type; the name "state" serves the error text. Nothing of this
    // local type has been registered yet, so the lookup has to fail.
    auto missing = state_arg<Beeper>(inv, "state");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "state not managed for field `state` on command `play_beep`: the state is not registered");
    auto first = std::make_shared<Beeper>();
    app.manage(first);
    app.manage(std::make_shared<Beeper>());  // a second object of the type is dropped
    auto found = state_arg<Beeper>(inv, "state");
    ASSERT_TRUE(found);
    // Compares addresses, since a Beeper has no content by which two objects could be told apart.
    EXPECT_EQ(found->get(), first.get());
}
