// Reading the screenshot files that GNOME Shell and the desktop portal write, and removing
// them afterwards without ever following a link at the file's own name. Callable from any
// thread; no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace corvanta::capture {

// The local path a "file://" URI names (empty or "localhost" host, escapes decoded); fails for
// other schemes and hosts, relative paths and NUL bytes.
Expected<std::filesystem::path> path_from_file_uri(std::string_view uri);

// Reads a regular file (never through a link at its own name) and then unlinks that same file:
// only when the name still refers to the regular file that was read.
Expected<std::vector<uint8_t>> read_and_remove(const std::filesystem::path& path);

// A private directory (0700) for a screenshot file, removed with its contents on destruction.
class PrivateTempDir {
public:
    static Expected<PrivateTempDir> create();
    PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    ~PrivateTempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    PrivateTempDir() = default;
    std::filesystem::path path_;
};

}  // namespace corvanta::capture
