/*
 * These tests pin how URLs are parsed and written back, how form data and broken UTF-8 are
 * decoded, and which deep links yield a sign-in callback. Nearly all are table driven: each row
 * pairs an input with its expected parts or canonical text, and one loop checks the rows. The host
 * table also feeds each accepted result back into the parser, so the canonical text must be a
 * fixed point. The deep-link table builds on the same rules, since a callback depends on the
 * parsed path and query as well as on the raw text.
 */
#include <gtest/gtest.h>

#include "util/deep_link.hpp"
#include "util/url.hpp"

using namespace corvanta;

namespace {

// A row with ok set to false is checked for refusal only; its remaining fields are placeholders
// that the loop does not read.
struct UrlCase {
    const char* input;
    bool ok;
    const char* path;
    const char* query;  // nullptr: none
    const char* host;
};

}  // namespace

TEST(Url, ParsesAbsoluteUrlsLikeBrowsersDo) {
    const UrlCase cases[] = {
        {"https://example.com/oauth/callback?code=1&state=2", true, "/oauth/callback", "code=1&state=2", "example.com"},
        {"HTTPS://EXAMPLE.com/A", true, "/A", nullptr, "example.com"},
        {"  \t https://example.com/x \n", true, "/x", nullptr, "example.com"},
        {"https://exa\tmple.com/oa\nuth/callback", true, "/oauth/callback", nullptr, "example.com"},
        {"https:\\\\example.com\\oauth\\callback", true, "/oauth/callback", nullptr, "example.com"},
        {"https://example.com/oauth/x/../callback", true, "/oauth/callback", nullptr, "example.com"},
        {"https://example.com/oauth/./callback", true, "/oauth/callback", nullptr, "example.com"},
        {"https://example.com/oauth/%2e%2E/callback", true, "/callback", nullptr, "example.com"},
        {"https://example.com/a%2Fb", true, "/a%2Fb", nullptr, "example.com"},
        {"https://example.com/a b", true, "/a%20b", nullptr, "example.com"},
        {"https://example.com/p#frag?code=1", true, "/p", nullptr, "example.com"},
        {"https://example.com", true, "/", nullptr, "example.com"},
        {"https://a b/oauth/callback", false, "", nullptr, ""},
        {"https:///", false, "", nullptr, ""},
        {"https://example.com:99999/", false, "", nullptr, ""},
        {"oauth/callback?code=1&state=2", false, "", nullptr, ""},
        {"/relative/path", false, "", nullptr, ""},
        {"nuvik://oauth/callback?code=1&state=2", true, "/callback", "code=1&state=2", "oauth"},
        {"mailto:someone@example.com", true, "someone@example.com", nullptr, ""},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.input);
        // A wrong verdict ends the whole test here, because the checks below dereference the
        // result. The error text is read only when parsing failed.
        ASSERT_EQ(u.ok(), c.ok) << c.input << (u ? "" : " -> " + u.error());
        if (!c.ok) continue;
        EXPECT_EQ(u->path, c.path) << c.input;
        EXPECT_EQ(u->host, c.host) << c.input;
        if (c.query) EXPECT_EQ(u->query.value_or("<none>"), c.query) << c.input;
        else EXPECT_FALSE(u->query.has_value()) << c.input;
    }
}

// Host rules: IPv4 (the last label decides, hex and octal parts, ranges), IPv6 (structure,
// compression, embedded IPv4, canonical text), IDNA on special hosts, opaque hosts of other
// schemes, empty hosts after "@" or ":", and the "/." guard of the serialiser. `href` nullptr:
// the URL is refused. Every accepted URL must read back as itself.
TEST(Url, HostsFollowTheHostRules) {
    struct HostCase {
        const char* input;
        const char* href;
    };
    // In IPv4 the last part fills all the bytes that are left: in "192.0x00A80001" it covers
    // three, 168.0.1, while in "1.2.0x10000" only two are left, so anything above 0xffff is
    // refused. A leading zero means octal, so 0300 is 192 and "08" is invalid. In IPv6 the first
    // of the longest zero runs is shortened: "[1:0:0:2::3:0]" expands to 1:0:0:2:0:0:3:0, with two
    // runs of two, and is written "[1::2:0:0:3:0]".
    const HostCase cases[] = {
        // IPv4
        {"https://1.2.3.4.5/", nullptr},
        {"https://999.1.1.1/", nullptr},
        {"https://256.0.0.1/", nullptr},
        {"http://1.2.3.08", nullptr},
        {"http://09", nullptr},
        {"http://foo.1.2.3.4", nullptr},
        {"https://0x100000000/", nullptr},
        {"http://4294967296", nullptr},
        {"http://1.2.0x10000", nullptr},
        {"http://1..2", nullptr},
        {"http://4294967295", "http://255.255.255.255/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://192.0x00A80001", "http://192.168.0.1/"},
        {"http://0300.0250.0000.0001", "http://192.168.0.1/"},
        {"http://1.2.0xffff", "http://1.2.255.255/"},
        {"http://1.2.3.4.", "http://1.2.3.4/"},
        {"http://0x", "http://0.0.0.0/"},
        {"http://1.2.3.4..", "http://1.2.3.4../"},
        {"http://10.0.0.0xg", "http://10.0.0.0xg/"},
        {"http://%30%78%63%30%2e%30%32%35%30.01", "http://192.168.0.1/"},
        {"http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95"
         "\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
         "http://192.168.0.1/"},
        // IPv6
        {"https://[0::0::0]", nullptr},
        {"http://[1::2::3]", nullptr},
        {"http://[:1]", nullptr},
        {"http://[1:]", nullptr},
        {"http://[12345::]", nullptr},
        {"http://[1:2:3:4:5:6:7]", nullptr},
        {"http://[1:2:3:4:5:6:7:8:9]", nullptr},
        {"http://[::1.2.3.]", nullptr},
        {"http://[::1.2.3.4x]", nullptr},
        {"http://[::01.2.3.4]", nullptr},
        {"http://[::1.2.3.256]", nullptr},
        {"http://[::1.2.3]", nullptr},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]", nullptr},
        {"http://[::1]x", nullptr},
        {"http://[g::]", nullptr},
        {"http://[]", nullptr},
        {"http://[::1]", "http://[::1]/"},
        {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/"},
        {"http://[1:0:0:2::3:0]", "http://[1::2:0:0:3:0]/"},
        {"http://[0:0:1:0:0:0:0:0]", "http://[0:0:1::]/"},
        {"http://[1:0::]", "http://[1::]/"},
        {"http://[::]", "http://[::]/"},
        {"http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[ABCD:0001::]", "http://[abcd:1::]/"},
        {"http://[::127.0.0.1]", "http://[::7f00:1]/"},
        {"http://[0:0:0:0:0:ffff:1.2.3.4]", "http://[::ffff:102:304]/"},
        {"sc://[::1]/x", "sc://[::1]/x"},
        {"sc://[1::2::3]/x", nullptr},
        // Domains of special schemes
        {"https://example.com%80/", nullptr},
        {"https://%EF%BF%BD", nullptr},
        {"http://a.b.c.xn--pokxncvks", nullptr},
        {"http://a%00b", nullptr},
        {"http://a%3Cb", nullptr},
        {"http://%zz", nullptr},
        {"http://\xC2\xAD/", nullptr},
        {"http://x\xE2\x80\x8Dy", nullptr},
        {"http://\xCC\x80x", nullptr},
        {"http://\xFF", nullptr},
        {"http://fa\xC3\x9F.ExAmPlE/", "http://xn--fa-hia.example/"},
        {"http://GOO\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBFgoo.com", "http://googoo.com/"},
        {"http://ex%41mple.COM", "http://example.com/"},
        {"http://\xC3\xBC.com", "http://xn--tda.com/"},
        {"http://XN--tda.com", "http://xn--tda.com/"},
        {"http://a\xE3\x80\x82" "b", "http://a.b/"},
        {"http://a..b", "http://a..b/"},
        {"http://ab--c.\xC3\xBC.com", "http://ab--c.xn--tda.com/"},
        {"http://-x.\xC3\xBC", "http://-x.xn--tda/"},
        // Opaque hosts of other schemes
        {"sc://\xC3\xBC/", "sc://%C3%BC/"},
        {"sc://a%zz/", "sc://a%zz/"},
        {"sc://A\x7F/", "sc://A%7F/"},
        {"sc://a b/", nullptr},
        {"sc://a^b/", nullptr},
        {"sc://a<b/", nullptr},
        {"sc://", "sc://"},
        // Empty hosts after "@" or ":"
        {"sc://@/", nullptr},
        {"sc://:/", nullptr},
        {"sc://user@/", nullptr},
        {"sc://:80/", nullptr},
        {"sc://user@:80/", nullptr},
        {"http://@example.com", "http://example.com/"},
        {"http://u:p@example.com:8080/", "http://u:p@example.com:8080/"},
        // file: hosts take no credentials or port; a drive letter belongs to the path
        {"file://user@host/", nullptr},
        {"file://host:80/", nullptr},
        {"file://localhost/x", "file:///x"},
        {"file://EXAMPLE.com/x", "file://example.com/x"},
        {"file://C:/x", "file:///C:/x"},
        {"file://c|/x", "file:///c:/x"},
        // Paths that start with "//" without a host
        {"non-spec:/.//path", "non-spec:/.//path"},
        {"non-spec:/..//path", "non-spec:/.//path"},
        {"non-spec:/a/..//path", "non-spec:/.//path"},
        {"sc://h//p", "sc://h//p"},
        {"sc:///p", "sc:///p"},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.input);
        if (!c.href) {
            // The serialised form is added to the message only if the URL was wrongly accepted; a
            // refused one has no value to serialise.
            EXPECT_FALSE(u) << c.input << " -> " << (u ? u->serialize() : "");
            continue;
        }
        ASSERT_TRUE(u) << c.input << " -> " << u.error();
        EXPECT_EQ(u->serialize(), c.href) << c.input;
        // Reading the output again catches a serialiser whose text means something else to the
        // parser, which a comparison with the expected text alone would not show.
        auto again = url::parse(u->serialize());
        ASSERT_TRUE(again) << c.href;
        EXPECT_EQ(again->serialize(), c.href) << "read back";
    }
    auto opaque = url::parse("non-spec:/.//path");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->host, "");
    EXPECT_EQ(opaque->path, "//path");
}

// "example.com/x" has no colon and so no scheme; it is not completed to a web address. The exact
// wording of the error is part of the check.
TEST(Url, RelativeReferenceMessage) {
    auto u = url::parse("example.com/x");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "relative URL without a base");
}

TEST(Url, DefaultPortsDropAndSerialize) {
    auto u = url::parse("http://Example.com:80/a?b#c");
    ASSERT_TRUE(u);
    // Port 80 is the default of http, so the parser stores no port at all rather than 80, and the
    // serialised form has none either.
    EXPECT_FALSE(u->port.has_value());
    EXPECT_EQ(u->serialize(), "http://example.com/a?b#c");
    auto v = url::parse("http://localhost:1420");
    ASSERT_TRUE(v);
    // The fallback 0 makes a missing port fail the comparison instead of reading an empty
    // optional.
    EXPECT_EQ(v->port.value_or(0), 1420);
    // The input has no path, so the parser supplies "/", which then shows up in the serialised
    // text.
    EXPECT_EQ(v->serialize(), "http://localhost:1420/");
}

TEST(Url, FormDecoding) {
    // The text is split at "&" before anything is decoded. The empty piece between the two
    // ampersands yields no pair, which is why six pieces give five pairs.
    auto pairs = url::parse_form("code=a+b%21&&x&state=&%ZZ=%E2%82%AC&bad=%FF");
    // The size must hold before the indexed reads below, so a mismatch stops the test.
    ASSERT_EQ(pairs.size(), 5u);
    // "+" becomes a space and "%21" becomes "!".
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"code", "a b!"}));
    // A name without "=" is kept and gets an empty value, the same result as "state=" in the next
    // pair.
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"x", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"state", ""}));
    // "%ZZ" is not a hex escape and stays as written, while the three escapes in the value join
    // into the UTF-8 bytes of one character.
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"%ZZ", "\xE2\x82\xAC"}));
    // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD instead of making the whole
    // form fail.
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"bad", "\xEF\xBF\xBD"}));
}

TEST(Url, InvalidUtf8IsReplacedByMaximalSubparts) {
    // E2 82 is a valid beginning of a three-byte sequence, so the two bytes together give one
    // replacement character, and the "z" that breaks the sequence survives.
    EXPECT_EQ(url::to_valid_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    // C0 can never begin a sequence, so it is replaced alone, and the AF left behind is a stray
    // continuation byte that gets its own replacement.
    EXPECT_EQ(url::to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(url::to_valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

namespace {

// The payload is the raw JSON text handed to the function; expected lists the callbacks in the
// order of their URLs and is empty when nothing may be relayed.
struct DeepLinkCase {
    const char* name;
    const char* payload;
    std::vector<OAuthCallback> expected;
};

// The loop below wraps this operator in EXPECT_TRUE because EXPECT_EQ compares inside GoogleTest's
// own templates, where an operator from this unnamed namespace would not be found.
bool operator==(const OAuthCallback& a, const OAuthCallback& b) { return a.code == b.code && a.state == b.state; }

}  // namespace

TEST(DeepLink, SignInCallbacksAreRelayed) {
    const DeepLinkCase cases[] = {
        {"path match", R"(["https://x.test/oauth/callback?code=1&state=2"])", {{"1", "2"}}},
        {"host oauth, path /callback: text match", R"(["nuvik://oauth/callback?code=c&state=s"])", {{"c", "s"}}},
        {"text inside the query", R"(["https://x.test/done?next=oauth/callback&code=1&state=2"])", {{"1", "2"}}},
        {"no scheme", R"(["oauth/callback?code=1&state=2"])", {}},
        {"plus and escape", R"(["https://x.test/oauth/callback?code=a+b%21&state=s"])", {{"a b!", "s"}}},
        {"later code wins", R"(["https://x.test/oauth/callback?code=1&code=2&state=s"])", {{"2", "s"}}},
        {"empty values", R"(["https://x.test/oauth/callback?code=&state="])", {{"", ""}}},
        {"bare string payload", R"("https://x.test/oauth/callback?code=1&state=2")", {}},
        {"non-string element spoils all", R"(["https://x.test/oauth/callback?code=1&state=2", 5])", {}},
        {"second lacks state",
         R"(["https://x.test/oauth/callback?code=1&state=a","https://x.test/oauth/callback?code=2","https://x.test/oauth/callback?code=3&state=c"])",
         {{"1", "a"}, {"3", "c"}}},
        {"dot segments reach the path", R"(["https://x.test/oauth/x/../callback?code=1&state=2"])", {{"1", "2"}}},
        {"tab inside the text still matches the path", "[\"https://x.test/oau\\tth/callback?code=1&state=2\"]", {{"1", "2"}}},
        {"fragment is not the query", R"(["https://x.test/oauth/callback#code=1&state=2"])", {}},
        {"invalid host", R"(["https://a b/oauth/callback?code=1&state=2"])", {}},
        {"IPv4 address with five parts", R"(["https://1.2.3.4.5/oauth/callback?code=1&state=2"])", {}},
        {"empty host after the at sign", R"(["sc://@/oauth/callback?code=1&state=2"])", {}},
        {"IPv4 host in hex", R"(["https://0x7f.1/oauth/callback?code=1&state=2"])", {{"1", "2"}}},
        {"trailing white space allowed", "[\"https://x.test/oauth/callback?code=1&state=2\"] \r\n\t", {{"1", "2"}}},
        {"trailing garbage", R"(["https://x.test/oauth/callback?code=1&state=2"] x)", {}},
        {"not a callback", R"(["https://x.test/other?code=1&state=2"])", {}},
    };
    for (const auto& c : cases) {
        // Payloads that are not acceptable give an empty list, so a refused payload and one
        // without callbacks look the same here.
        auto got = oauth_callbacks_from_deep_link_payload(c.payload);
        // Equal sizes make the shared index valid for both lists in the loop that follows.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.expected[i]) << c.name;
    }
}
