/*
 * Compiles a pattern once into literal, any-one and any-run tokens, then walks those tokens
 * against a subject. Escapes are resolved in compile, so matches never sees a backslash. All
 * matching state is local, so calls share nothing that changes.
 */
#include "config/wildcard.hpp"

#include <fmt/format.h>

namespace corvanta {

Expected<WildcardPattern> WildcardPattern::compile(std::string_view text) {
    WildcardPattern p;
    p.text_ = std::string(text);
    // Neighbouring literal characters share one token: `a\*b?` becomes the literal "a*b" followed
    // by AnyOne.
    auto literal = [&](char c) {
        if (p.tokens_.empty() || p.tokens_.back().kind != Kind::Literal) p.tokens_.push_back({Kind::Literal, {}});
        p.tokens_.back().literal += c;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size())
                return err(fmt::format("invalid pattern `{}`: escape at the end of the pattern", text));
            // Advancing here keeps an escaped `*` or `?` away from the branches below.
            literal(text[++i]);
        } else if (c == '*') {
            // Consecutive stars mean the same as one.
            if (p.tokens_.empty() || p.tokens_.back().kind != Kind::AnyRun) p.tokens_.push_back({Kind::AnyRun, {}});
        } else if (c == '?') {
            p.tokens_.push_back({Kind::AnyOne, {}});
        } else {
            literal(c);
        }
    }
    return p;
}

// Greedy matching with one back-tracking point per star: linear in practice, never exponential.
bool WildcardPattern::matches(std::string_view s) const {
    size_t ti = 0, si = 0;
    size_t star_ti = std::string::npos, star_si = 0;
    while (si < s.size() || ti < tokens_.size()) {
        if (ti < tokens_.size()) {
            const Token& t = tokens_[ti];
            if (t.kind == Kind::AnyRun) {
                star_ti = ti++;
                star_si = si;
                continue;
            }
            if (t.kind == Kind::AnyOne && si < s.size()) {
                ++ti;
                ++si;
                continue;
            }
            // Literal tokens are never empty, so one cannot match at the end of the subject, and
            // si never passes s.size().
            if (t.kind == Kind::Literal && s.substr(si, t.literal.size()) == t.literal) {
                ++ti;
                si += t.literal.size();
                continue;
            }
        }
        // Also reached when text is left after the last token. For `*ab` on "aab", "aa" fails,
        // star_si becomes 1 and "ab" then matches.
        if (star_ti == std::string::npos || star_si >= s.size()) return false;
        // Let the last star swallow one more character and retry after it.
        ti = star_ti + 1;
        si = ++star_si;
    }
    return true;
}

}  // namespace corvanta
