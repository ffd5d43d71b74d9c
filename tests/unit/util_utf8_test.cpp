// The one UTF-8 decoder: which sequences are well formed, how broken ones are replaced, and when
// a broken one is only cut short by the end of the input.
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "util/utf8.hpp"

using namespace corvanta;

TEST(Utf8, WellFormedReplacedAndIncomplete) {
    struct Case {
        const char* label;
        std::string bytes;
        bool valid;
        std::string lossy;
        bool incomplete_at_0;  // for broken input: does it end inside a valid start?
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii", "abc", true, "abc", false},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false},
        {"overlong two bytes", "\xC0\xAF", false, R + R, false},
        {"overlong three bytes", "\xE0\x80\xAF", false, R + R + R, false},
        {"surrogate", "\xED\xA0\x80", false, R + R + R, false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R, false},
        {"lone continuation", "\x80x", false, R + "x", false},
        {"cut three-byte sequence at the end", "\xE2\x82", false, R, true},
        {"cut four-byte sequence at the end", "\xF0\x9F\x98", false, R, true},
        {"cut sequence before ascii", "\xE2\x82x", false, R + "x", false},
        {"invalid lead at the end", "\xFF", false, R, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
        char32_t cp = 0;
        bool incomplete = false;
        std::size_t n = utf8_decode_at(c.bytes, 0, cp, incomplete);
        if (c.valid) {
            EXPECT_GT(n, 0u);
        } else if (n == 0) {
            EXPECT_EQ(incomplete, c.incomplete_at_0);
        }
    }
    char32_t cp = 0;
    bool incomplete = false;
    EXPECT_EQ(utf8_decode_at("\xF0\x9F\x98\x80", 0, cp, incomplete), 4u);
    EXPECT_EQ(cp, U'\U0001F600');
    EXPECT_EQ(utf8_decode_at("\xC3\xA9", 0, cp, incomplete), 2u);
    EXPECT_EQ(cp, U'\u00E9');
}

// The search the meeting keyword uses: a text lower-cased by the full Unicode rules against an
// ASCII needle, with no lower-casing library.
TEST(Utf8, LowerCaseContainsMatchesAsUnicodeLowerCaseWould) {
    const std::pair<std::string, bool> cases[] = {
        {"Let us ULTRATHINK now", true},
        {"ultrathink", true},
        {"ULTRATHIN\u212A", true},      // the Kelvin sign lowers to "k"
        {"ultrath\u0130nk", false},     // U+0130 lowers to "i" and a combining dot
        {"ultrathin\u0130", false},
        {"\u00DCLTRATHINK", false},     // "ü" is no "u"
        {"ultra think", false},
        {"", false},
        {std::string("ultra\0think", 11), false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(lower_case_contains(text, "ultrathink"), expected) << text;
    EXPECT_TRUE(lower_case_contains("\u0130", "i"));
    EXPECT_TRUE(lower_case_contains("broken \xC4 UTF-8 KEY", "key"));
}

// The claim behind it, checked against GLib's full lower case over every code point: only A to Z,
// the Kelvin sign and U+0130 lower-case to something that holds an ASCII letter.
TEST(Utf8, OnlyThreeKindsOfCharacterLowerCaseToAnAsciiLetter) {
    std::set<char32_t> found;
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        gchar utf8[8] = {};
        gint n = g_unichar_to_utf8(static_cast<gunichar>(cp), utf8);
        std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(utf8, n), &g_free);
        for (const gchar* p = lowered.get(); *p; ++p)
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) found.insert(cp);
    }
    EXPECT_EQ(found, (std::set<char32_t>{0x130, 0x212A}));
}
