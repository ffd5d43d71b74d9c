// Shell-style wildcard patterns, as the permission grant uses them for window labels and the
// opener service for URLs: `*` stands for any run of characters ('/' included), `?` for one
// character, and `\` makes the next character literal. Matching is case-sensitive, over the
// whole text, byte by byte. Thread-safe: a compiled pattern is immutable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace corvanta {

class WildcardPattern {
public:
    // Fails for a pattern that ends in a lone `\` ("invalid pattern `{text}`: ...").
    static Expected<WildcardPattern> compile(std::string_view text);

    const std::string& text() const { return text_; }
    bool matches(std::string_view subject) const;

    bool operator==(const WildcardPattern& other) const { return text_ == other.text_; }

private:
    enum class Kind : char { Literal, AnyOne, AnyRun };
    struct Token {
        Kind kind = Kind::Literal;
        std::string literal;
    };

    WildcardPattern() = default;
    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace corvanta
