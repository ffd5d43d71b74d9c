// Whole-file reads with a size cap; plain whole-file writes on the same file, with the space
// reserved first; and, for the host's own stores, writes that replace the file in one step.
// Any thread. Plain writes lock the file they write (flock); the replacing writer takes no lock
// (the stores serialise themselves).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"
#include "util/unique_fd.hpp"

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

// Writes the data fully to `fd` (retrying short writes); the error is the system's text.
Expected<void> write_all(int fd, std::string_view data);

// What `fill` writes: it is given the open file at offset 0 and writes the whole content.
using Filler = std::function<Expected<void>(int fd)>;

struct PlainWrite {
    mode_t create_mode = 0666;          // a new file gets these bits less the umask
    std::optional<mode_t> exact_mode;   // a regular file ends with exactly these bits, new or not
    uint64_t length = 0;                // the length the content will have, reserved before writing
    // How long to wait for another writer's lock on the file before writing without it.
    std::chrono::milliseconds lock_wait = std::chrono::seconds(10);
};

// Writes a whole file as a plain write does, on the same file: the path is opened for writing
// (links followed, created when missing) without truncating, so permission checks, sticky-folder
// rules, hard links, owner, mode, inode and watches stay those of a plain write. On a regular
// file, under flock(LOCK_EX): the new length is reserved (fallocate) before any old byte
// changes, then the content is written from offset 0 and the file cut to what was written.
// A reservation the disk cannot give fails with the system's text and leaves the old content
// byte for byte; a file system that cannot reserve is written without. A failed write of a file
// that did not exist removes it. Nothing is synced: a write cut short by a kill may leave a mix
// of old and new, as any plain write can. Pipes and devices are written as they are (a pipe
// without a reader fails at once rather than waiting).
Expected<void> write_in_place(std::string_view path, const PlainWrite& how, const Filler& fill);

// write_in_place of `data`.
Expected<void> write_file_in_place(std::string_view path, std::string_view data, mode_t create_mode);

// For the host's own stores only (the secure value files, the settings store), which must never
// be torn: replaces the file at `path` so that a failed or interrupted write leaves the old
// content. The data goes to a temporary file beside the target (".<name>.XXXXXX"), is synced
// and renamed over it. A link is followed to its target. An existing target keeps its
// permission bits and, where the process may set them, its owner and group; a new file gets
// `create_mode` less the umask; with `exact_mode` the file ends with exactly those bits. A
// target that exists and is not a regular file, or a folder the temporary cannot be made in, is
// written in place (created or truncated) instead. On failure the temporary is removed; the
// error is the system's text. Callers hold a FolderLock of the file around it.
Expected<void> replace_file(std::string_view path, mode_t create_mode, std::optional<mode_t> exact_mode,
                            const Filler& fill);

// replace_file of `data`, keeping the mode of an existing file.
Expected<void> write_file_replacing(std::string_view path, std::string_view data, mode_t create_mode);

// The lock the writers of a store take around replace_file: flock(LOCK_EX) on the folder of
// `file` (of the file its links lead to), held while the object lives. Once it holds the lock,
// no writer of the file can be running, so it removes the temporaries of the file that a killed
// writer left beside it. When the folder cannot be opened it holds nothing (and the write that
// follows fails on its own).
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& file);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    UniqueFd dir_fd_;  // closing it releases the lock
};

// Whether `name` is one of the temporary names replace_file makes for a file named
// `target_name` (".<target_name>." and six letters or digits).
bool is_temporary_name_for(std::string_view name, std::string_view target_name);

}  // namespace corvanta::file_io
