/*
 * Pins down URL parsing and the extraction of sign-in callbacks from deep-link payloads, which are
 * JSON arrays of URL strings. The first tests exercise the URL helpers alone: parsing,
 * serialising, form decoding and the repair of invalid UTF-8. The deep-link table then feeds in
 * whole payloads, where the outcome rests on the same rules, such as dropped tabs, resolved dot
 * segments and plus signs read as spaces. The tables name the exact result, so a change in either
 * layer shows up as a differing row.
 */
#include <gtest/gtest.h>

#include "util/deep_link.hpp"
#include "util/url.hpp"

using namespace corvanta;

namespace {

// One URL and its expected parts. For a rejected input only ok is compared, and the remaining
// columns are fillers.
struct UrlCase {
    const char* input;
    bool ok;
    const char* path;
    const char* query;  // nullptr: none
    const char* host;
};

}  // namespace

TEST(Url, ParsesAbsoluteUrlsLikeBrowsersDo) {
    // Surrounding white space is trimmed, tabs and newlines inside are dropped, and backslashes
    // count as slashes. An escaped double dot still climbs a level, so /oauth/%2e%2E/callback
    // becomes /callback, while %2F stays escaped and does not split the path. A question mark
    // after the # belongs to the fragment and starts no query. Port 99999 exceeds the 16-bit limit
    // of 65535.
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
        ASSERT_EQ(u.ok(), c.ok) << c.input << (u ? "" : " -> " + u.error());
        if (!c.ok) continue;
        EXPECT_EQ(u->path, c.path) << c.input;
        EXPECT_EQ(u->host, c.host) << c.input;
        // The fallback text makes an absent query fail the comparison with a readable message,
        // where dereferencing an empty optional would be undefined.
        if (c.query) EXPECT_EQ(u->query.value_or("<none>"), c.query) << c.input;
        else EXPECT_FALSE(u->query.has_value()) << c.input;
    }
}

TEST(Url, RelativeReferenceMessage) {
    // Without a scheme there is nothing to resolve the text against, although it looks like a host
    // and a path.
    auto u = url::parse("example.com/x");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "relative URL without a base");
}

TEST(Url, DefaultPortsDropAndSerialize) {
    auto u = url::parse("http://Example.com:80/a?b#c");
    ASSERT_TRUE(u);
    // Port 80 is the default for http, so it is dropped, whereas 1420 below is kept. An empty path
    // is serialised as a single slash.
    EXPECT_FALSE(u->port.has_value());
    EXPECT_EQ(u->serialize(), "http://example.com/a?b#c");
    auto v = url::parse("http://localhost:1420");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->port.value_or(0), 1420);
    EXPECT_EQ(v->serialize(), "http://localhost:1420/");
}

TEST(Url, FormDecoding) {
    auto pairs = url::parse_form("code=a+b%21&&x&state=&%ZZ=%E2%82%AC&bad=%FF");
    // Six pieces lie between the ampersands, but the empty one after the first pair is skipped. A
    // piece without an equals sign gets an empty value, %ZZ is no valid escape and stays as
    // written, and the lone byte FF becomes U+FFFD.
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"code", "a b!"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"x", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"state", ""}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"%ZZ", "\xE2\x82\xAC"}));
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"bad", "\xEF\xBF\xBD"}));
}

TEST(Url, InvalidUtf8IsReplacedByMaximalSubparts) {
    // E2 82 is the start of a three-byte character, so the cut-off pair gives one replacement. C0
    // can never start a character and AF cannot stand alone, so the next case gives two.
    EXPECT_EQ(url::to_valid_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(url::to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(url::to_valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

namespace {

// The expected callbacks are listed in the order of the URLs in the payload, and an empty list
// means that nothing is relayed.
struct DeepLinkCase {
    const char* name;
    const char* payload;
    std::vector<OAuthCallback> expected;
};

// Visible to comparisons written in this file, but not to the argument-dependent lookup inside
// gtest's templates. That is why the loop below compares elements itself within EXPECT_TRUE.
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
        {"trailing white space allowed", "[\"https://x.test/oauth/callback?code=1&state=2\"] \r\n\t", {{"1", "2"}}},
        {"trailing garbage", R"(["https://x.test/oauth/callback?code=1&state=2"] x)", {}},
        {"not a callback", R"(["https://x.test/other?code=1&state=2"])", {}},
    };
    for (const auto& c : cases) {
        auto got = oauth_callbacks_from_deep_link_payload(c.payload);
        // Has to stop the test on a mismatch, because the next line indexes both lists by the same
        // counter.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.expected[i]) << c.name;
    }
}
