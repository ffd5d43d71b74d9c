// The one UTF-8 decoder: which sequences are well formed, how broken ones are replaced, and when
// a broken one is only cut short by the end of the input.
#include <gtest/gtest.h>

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
