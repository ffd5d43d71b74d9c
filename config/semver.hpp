// Semantic Versioning 2.0.0 versions: major.minor.patch[-pre-release][+build].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace corvanta {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers after '-', empty when none
    std::string build;  // dot-separated identifiers after '+', empty when none

    std::string to_string() const;
    bool operator==(const SemVer&) const = default;
};

// Parses by the grammar of SemVer 2.0.0: numeric parts without leading zeros, identifiers of
// [0-9A-Za-z-], numeric pre-release identifiers without leading zeros, nothing after the build.
Expected<SemVer> parse_semver(std::string_view text);

}  // namespace corvanta
