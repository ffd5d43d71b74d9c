// The text form of key combinations that the global shortcuts and the menu items share:
// modifiers and one key joined by "+" ("CommandOrControl+Shift+K"). Each side knows its own key
// names and words its own errors; the splitting and the modifier names are these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::accelerator_text {

enum class Modifier : uint8_t { Shift, Control, Alt, Super };

// The tokens between the "+" signs (an empty text is one empty token). With more than one token
// each is trimmed of ASCII white space; a single token is left as it is.
inline std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (tokens.size() > 1) {
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
        for (auto& t : tokens) {
            while (!t.empty() && space(t.front())) t.remove_prefix(1);
            while (!t.empty() && space(t.back())) t.remove_suffix(1);
        }
    }
    return tokens;
}

// Tokens compare in ASCII upper case.
inline std::string upper(std::string_view token) {
    std::string out(token);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The modifier an upper-cased token names: SHIFT; CONTROL, CTRL and the four COMMANDORCONTROL
// spellings (Control on this system); ALT, OPTION; SUPER, COMMAND, CMD.
inline std::optional<Modifier> modifier(std::string_view upper_token) {
    const std::string_view t = upper_token;
    if (t == "SHIFT") return Modifier::Shift;
    if (t == "CONTROL" || t == "CTRL" || t == "COMMANDORCONTROL" || t == "COMMANDORCTRL" || t == "CMDORCONTROL" ||
        t == "CMDORCTRL")
        return Modifier::Control;
    if (t == "ALT" || t == "OPTION") return Modifier::Alt;
    if (t == "SUPER" || t == "COMMAND" || t == "CMD") return Modifier::Super;
    return std::nullopt;
}

}  // namespace corvanta::accelerator_text
