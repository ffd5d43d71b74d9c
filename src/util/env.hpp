// Reading settings that the environment may override.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace corvanta {

// The variable's value, or nullopt when it is not set (an empty value is returned as it is).
inline std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The variable's value when it is set and not empty.
inline std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The variable's value as a path when it is an absolute one (XDG base folders and the like:
// a relative value is ignored).
inline std::optional<std::filesystem::path> env_absolute_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || *v != '/') return std::nullopt;
    return std::filesystem::path(v);
}

// A positive whole decimal number, or nullopt when the variable is unset, empty, has anything
// after the digits, or is not positive.
inline std::optional<long long> env_positive(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (end == v || *end != '\0' || n <= 0) return std::nullopt;
    return n;
}

// A time-out in milliseconds from the variable, else `fallback_ms`.
inline std::chrono::milliseconds env_milliseconds(const char* name, long long fallback_ms) {
    return std::chrono::milliseconds(env_positive(name).value_or(fallback_ms));
}

}  // namespace corvanta
