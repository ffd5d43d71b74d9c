// Accelerator texts: what parses, what is refused, and which texts name one combination.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shell/services/global_shortcut.hpp"

using namespace corvanta::global_shortcut;

namespace {

// Folds both outcomes of a parse into one string, so a single table can list accepted and refused
// texts side by side. An accepted text comes back in its canonical spelling, a refused one as
// "refused: " followed by the parser's message.
std::string parsed_text(const std::string& text) {
    auto a = parse_accelerator(text);
    return a ? to_text(*a) : "refused: " + a.error();
}

}  // namespace

// Pins the canonical form. Modifiers come out in the order Control, Alt, Shift, Super whatever
// order they were typed in, and repeats collapse, so "Ctrl+Ctrl+Shift+Ctrl+K" becomes
// "Control+Shift+K". Spaces and tabs around tokens are dropped once the text contains a plus sign.
TEST(ShortcutAccelerator, AcceptsModifiersAndOneKeyWithSpacesAroundTokens) {
    struct Case {
        const char* text;
        // Compared with the whole result of parsed_text, so a row that must fail holds the full
        // refusal message here, as the last one does.
        const char* canonical;
    };
    const Case cases[] = {
        {"A", "A"},
        {"a", "A"},
        {"Ctrl+A", "Control+A"},
        {"Ctrl + A", "Control+A"},
        {" Ctrl\t+  a ", "Control+A"},
        {"CommandOrControl+Shift+K", "Control+Shift+K"},
        {"shift+ctrl+k", "Control+Shift+K"},
        {"Ctrl+Ctrl+Shift+Ctrl+K", "Control+Shift+K"},
        {"Alt+Option+Super+Cmd+Command+F12", "Alt+Super+F12"},
        {"Super+Shift+Alt+Control+Space", "Control+Alt+Shift+Super+Space"},
        {"CmdOrCtrl+Num5", "Control+Numpad5"},
        {"Ctrl+Shift++", "refused: invalid accelerator \"Ctrl+Shift++\": empty key name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed_text(c.text), c.canonical) << c.text;
    }
}

// Besides the refusal itself, the table fixes which reason is reported when several could apply.
// "A+B+" has a second key and an empty last token, and the empty token wins. A token before the
// last is judged as a modifier, so "Hyper+A" gives an unknown modifier, while "Ctrl+Foo" gives an
// unknown key.
TEST(ShortcutAccelerator, RefusesMalformedTexts) {
    struct Case {
        const char* text;
        // Only the tail of the message; the common prefix with the quoted input is added in the
        // loop below.
        const char* why;
    };
    const Case cases[] = {
        {" A", "unknown key \" A\""},  // a single token is not trimmed
        {"A ", "unknown key \"A \""},
        {"", "empty key name"},
        {"+", "empty key name"},
        {"Ctrl+", "empty key name"},
        {"Ctrl++A", "empty key name"},
        {"Ctrl+ +A", "empty key name"},
        {"+A", "empty key name"},
        {"A+", "empty key name"},
        {"A+B+", "empty key name"},
        {"A+Ctrl", "\"Ctrl\" follows the key"},
        {"A+B", "\"B\" follows the key"},
        {"Ctrl+A+Shift", "\"Shift\" follows the key"},
        {"Ctrl", "no key"},
        {"Ctrl+Shift", "no key"},
        {"Hyper+A", "unknown modifier \"Hyper\""},
        {"Ctrl+Foo", "unknown key \"Foo\""},
        {"F0", "unknown key \"F0\""},
        {"F25", "unknown key \"F25\""},
        {"F01", "unknown key \"F01\""},
        {"KEY1", "unknown key \"KEY1\""},
        {"DIGITA", "unknown key \"DIGITA\""},
        {"NUM10", "unknown key \"NUM10\""},
        {"Numpad", "unknown key \"Numpad\""},
        {"Ctrl+AB", "unknown key \"AB\""},
        {"Ctrl+\xc3\xa9", "unknown key \"\xc3\xa9\""},
        {"Plus", "unknown key \"Plus\""},
    };
    for (const auto& c : cases) {
        auto a = parse_accelerator(c.text);
        // Has to be an ASSERT, because the next line reads the error, which exists only after a
        // refusal. The streamed to_text(*a) is evaluated only when the assertion fails, that is,
        // when there is a value to print.
        ASSERT_FALSE(a) << "\"" << c.text << "\" was accepted as " << to_text(*a);
        // The input is quoted exactly as given, outer spaces included.
        EXPECT_EQ(a.error(), std::string("invalid accelerator \"") + c.text + "\": " + c.why);
    }
}

TEST(ShortcutAccelerator, AliasesCaseAndModifierOrderNameOneCombination) {
    // Within a group every text must parse to the same combination, and no two groups may share
    // one. A new alias therefore belongs in the existing group of its key, not in a group of its
    // own.
    const std::vector<std::vector<std::string>> groups = {
        {"Ctrl+A", "Control+A", "CommandOrControl+A", "CommandOrCtrl+A", "CmdOrControl+A", "CmdOrCtrl+A",
         "control+KeyA", "CTRL+keya"},
        {"Alt+A", "Option+A"},
        {"Super+A", "Command+A", "Cmd+A"},
        {"Shift+Alt+Ctrl+X", "Ctrl+Alt+Shift+X", "Alt+Shift+Ctrl+Alt+X"},
        {"1", "Digit1"},
        {"Num1", "Numpad1", "numpad1"},
        {"Up", "ArrowUp"}, {"Down", "ArrowDown"}, {"Left", "ArrowLeft"}, {"Right", "ArrowRight"},
        {"Esc", "Escape"},
        {"Pause", "PauseBreak"},
        {"-", "Minus"}, {"=", "Equal"}, {"[", "BracketLeft"}, {"]", "BracketRight"}, {";", "Semicolon"},
        {"'", "Quote"}, {",", "Comma"}, {".", "Period"}, {"/", "Slash"}, {"\\", "Backslash"}, {"`", "Backquote"},
        {"NumAdd", "NumPlus", "NumpadAdd", "NumpadPlus"},
        {"NumDivide", "NumpadDivide"},
        {"NumMultiply", "NumpadMultiply"},
        {"NumSubtract", "NumpadSubtract"},
        {"NumDecimal", "NumpadDecimal"},
        {"NumEnter", "NumpadEnter"},
        {"NumEqual", "NumpadEqual"},
        {"VolumeUp", "AudioVolumeUp"}, {"VolumeDown", "AudioVolumeDown"}, {"VolumeMute", "AudioVolumeMute"},
        {"MediaTrackPrev", "MediaTrackPrevious"},
    };
    std::set<std::string> distinct;
    for (const auto& group : groups) {
        // The first text serves as the reference for its group.
        auto first = parse_accelerator(group[0]);
        ASSERT_TRUE(first) << first.error();
        for (const auto& text : group) {
            auto a = parse_accelerator(text);
            ASSERT_TRUE(a) << a.error();
            EXPECT_EQ(*a, *first) << text << " vs " << group[0];
        }
        // insert reports false in its second member when the canonical text is already present,
        // which exposes two groups that have merged.
        EXPECT_TRUE(distinct.insert(to_text(*first)).second) << "two groups are one combination: " << group[0];
    }
    // Different keys stay different.
    EXPECT_NE(*parse_accelerator("Num1"), *parse_accelerator("1"));
    EXPECT_NE(*parse_accelerator("MediaPlay"), *parse_accelerator("MediaPlayPause"));
    EXPECT_NE(*parse_accelerator("Enter"), *parse_accelerator("NumEnter"));
    // The key is the same here, so this shows that comparison takes the modifiers into account
    // too.
    EXPECT_NE(*parse_accelerator("Ctrl+A"), *parse_accelerator("Ctrl+Shift+A"));
}

// Names are listed in capitals, so the test also leans on case being ignored. The round trip
// compares parsed values rather than spellings, since an alias may come back under another name:
// "Num5" is written as "Numpad5".
TEST(ShortcutAccelerator, EveryKeyNameParsesAndItsTextRoundTrips) {
    std::vector<std::string> names;
    for (char c = 'A'; c <= 'Z'; ++c) {
        names.emplace_back(1, c);
        names.push_back(std::string("KEY") + c);
    }
    for (char c = '0'; c <= '9'; ++c) {
        names.emplace_back(1, c);
        names.push_back(std::string("DIGIT") + c);
        names.push_back(std::string("NUM") + c);
        names.push_back(std::string("NUMPAD") + c);
    }
    for (int f = 1; f <= 24; ++f) names.push_back("F" + std::to_string(f));
    for (const char* n :
         {"-", "=", "[", "]", ";", "'", ",", ".", "/", "\\", "`", "UP", "DOWN", "LEFT", "RIGHT", "ARROWUP", "ARROWDOWN",
          "ARROWLEFT", "ARROWRIGHT", "TAB", "END", "ESC", "ESCAPE", "HOME", "PAGEUP", "PAGEDOWN", "INSERT", "DELETE",
          "BACKSPACE", "ENTER", "SPACE", "CAPSLOCK", "NUMLOCK", "SCROLLLOCK", "PAUSE", "PAUSEBREAK", "PRINTSCREEN",
          "COMMA", "PERIOD", "EQUAL", "MINUS", "QUOTE", "SLASH", "BACKSLASH", "SEMICOLON", "BACKQUOTE", "BRACKETLEFT",
          "BRACKETRIGHT", "NUMADD", "NUMPLUS", "NUMPADADD", "NUMPADPLUS", "NUMDIVIDE", "NUMPADDIVIDE", "NUMMULTIPLY",
          "NUMPADMULTIPLY", "NUMSUBTRACT", "NUMPADSUBTRACT", "NUMDECIMAL", "NUMPADDECIMAL", "NUMENTER", "NUMPADENTER",
          "NUMEQUAL", "NUMPADEQUAL", "VOLUMEUP", "VOLUMEDOWN", "VOLUMEMUTE", "AUDIOVOLUMEUP", "AUDIOVOLUMEDOWN",
          "AUDIOVOLUMEMUTE", "MEDIAPLAY", "MEDIAPAUSE", "MEDIAPLAYPAUSE", "MEDIASTOP", "MEDIATRACKNEXT",
          "MEDIATRACKPREV", "MEDIATRACKPREVIOUS"})
        names.emplace_back(n);

    // Aliases fall on the same element, so the final size counts keys, not names. The closing
    // check takes the value of MediaTrackPrev plus one as the number of keys, which works while it
    // is the last enumerator and the values run from zero without gaps.
    std::set<Key> keys;
    for (const auto& name : names) {
        // Each name is tried bare and with a modifier, so to_text is exercised both ways.
        for (const std::string& text : {name, "Shift+" + name}) {
            auto a = parse_accelerator(text);
            ASSERT_TRUE(a) << a.error();
            auto again = parse_accelerator(to_text(*a));
            ASSERT_TRUE(again) << to_text(*a) << ": " << again.error();
            EXPECT_EQ(*again, *a) << text;
            keys.insert(a->key);
        }
    }
    // Every key of the grammar is reachable, and no two names collapse beyond the alias groups.
    EXPECT_EQ(keys.size(), static_cast<size_t>(Key::MediaTrackPrev) + 1);
}
