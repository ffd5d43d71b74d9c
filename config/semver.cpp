/*
 * Parses version text into numbers and suffixes and prints it back, following the Semantic
 * Versioning grammar. The parser cuts the suffixes off from the right, build metadata and then
 * pre-release, and reads what remains as three numbers. Failures come back as an error that quotes
 * the whole input.
 */
#include "config/semver.hpp"

#include <charconv>

#include <fmt/format.h>

namespace corvanta {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Error invalid(std::string_view text, std::string_view why) {
    return err(fmt::format("invalid version `{}`: {}", text, why));
}

Expected<uint64_t> numeric(std::string_view text, std::string_view part, std::string_view what) {
    if (part.empty()) return invalid(text, fmt::format("empty {}", what));
    for (char c : part)
        if (!is_digit(c)) return invalid(text, fmt::format("unexpected character in {}", what));
    // A lone "0" passes, "01" does not. This also keeps one spelling per number, so printing
    // restores the parsed text.
    if (part.size() > 1 && part[0] == '0') return invalid(text, fmt::format("leading zero in {}", what));
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Digits are already checked, so what fails here is a value above 18446744073709551615.
    if (ec != std::errc() || p != part.data() + part.size()) return invalid(text, fmt::format("{} too large", what));
    return v;
}

// Walks the dot-separated identifiers; "a..b" and a trailing dot both produce an empty one and
// fail.
Expected<void> identifiers(std::string_view text, std::string_view part, bool pre_release) {
    std::string_view what = pre_release ? "pre-release" : "build metadata";
    if (part.empty()) return invalid(text, fmt::format("empty {}", what));
    size_t start = 0;
    while (true) {
        size_t dot = part.find('.', start);
        std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return invalid(text, fmt::format("empty identifier in {}", what));
        bool all_digits = true;
        for (char c : id) {
            if (!is_ident_char(c)) return invalid(text, fmt::format("unexpected character in {}", what));
            all_digits = all_digits && is_digit(c);
        }
        // Applies to pre-release only: "-01" is refused, "+01" is accepted.
        if (pre_release && all_digits && id.size() > 1 && id[0] == '0')
            return invalid(text, "leading zero in a numeric pre-release identifier");
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {};
}

}  // namespace

std::string SemVer::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

Expected<SemVer> parse_semver(std::string_view text) {
    std::string_view rest = text;
    std::string_view build, pre;
    // The plus is cut first because build metadata may contain hyphens: in "1.0.0+a-b" the hyphen
    // must not start a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        CV_TRY_VOID(identifiers(text, build, false));
        rest = rest.substr(0, plus);
    }
    // The first hyphen separates; later ones belong to the identifiers, as in "1.0.0-rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        CV_TRY_VOID(identifiers(text, pre, true));
        rest = rest.substr(0, dash);
    }
    size_t d1 = rest.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return invalid(text, "expected major.minor.patch");
    SemVer v;
    CV_TRY(major, numeric(text, rest.substr(0, d1), "major version"));
    CV_TRY(minor, numeric(text, rest.substr(d1 + 1, d2 - d1 - 1), "minor version"));
    CV_TRY(patch, numeric(text, rest.substr(d2 + 1), "patch version"));
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    v.pre = std::string(pre);
    v.build = std::string(build);
    return v;
}

}  // namespace corvanta
