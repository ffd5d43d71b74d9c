// Whole-file reads with a size cap and whole-file writes that replace the target in one step.
// Any thread; no locks (callers that share a file serialise themselves).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace corvanta::file_io {

inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kNotRegularFile = "not a regular file";

inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

enum class Links : uint8_t { Follow, NoFollow };

struct FileBytes {
    std::string bytes;
    bool over_limit = false;  // the file holds more than the limit; `bytes` stops at limit + 1
    dev_t dev = 0;            // identity of the file that was read
    ino_t ino = 0;
    uint64_t size_at_open = 0;
};

// Reads a regular file, at most `max_bytes` + 1 bytes of it. The open never waits (O_NONBLOCK: a
// FIFO has no writer to wait for) and what it opened must be a regular file: devices, pipes and
// sockets give kNotRegularFile, a folder the system's "Is a directory". With Links::NoFollow a
// link as the last component fails with the system's ELOOP text. Other errors are os error texts.
Expected<FileBytes> read_regular_file(std::string_view path, uint64_t max_bytes, Links links = Links::Follow);

// The same, refusing a file over the cap with "file is larger than <max_bytes> bytes" (without
// reading it when its size already says so).
Expected<std::string> read_file_capped(std::string_view path, uint64_t max_bytes, Links links = Links::Follow);

// "file is larger than <max_bytes> bytes"
std::string too_large_text(uint64_t max_bytes);

// Replaces the file at `path` with `data` so that a failed or interrupted write leaves the old
// content: the data goes to a temporary file beside the target (".<name>.XXXXXX"), is synced and
// renamed over it. A link is followed to its target, which is replaced as a plain write would
// write it. An existing target keeps its permission bits and, where the process may set them,
// its owner and group; a new file gets `create_mode` less the umask. A target that exists and is
// not a regular file (a pipe, /dev/null, a device), or a folder the temporary cannot be made in,
// is written in place (created or truncated) instead. On failure the temporary is removed; the
// error is the system's text.
Expected<void> write_file_replacing(std::string_view path, std::string_view data, mode_t create_mode);

// Writes the data fully to `fd` (retrying short writes); the error is the system's text.
Expected<void> write_all(int fd, std::string_view data);

// The general form of write_file_replacing: `fill` writes the content to the descriptor it is
// given (the temporary, or the target itself when written in place). With `exact_mode` the file
// ends with exactly those permission bits, existing or new.
using Filler = std::function<Expected<void>(int fd)>;
Expected<void> replace_file(std::string_view path, mode_t create_mode, std::optional<mode_t> exact_mode,
                            const Filler& fill);

// Whether `name` is one of the temporary names write_file_replacing makes for a file named
// `target_name` (".<target_name>." and six letters or digits).
bool is_temporary_name_for(std::string_view name, std::string_view target_name);

}  // namespace corvanta::file_io
