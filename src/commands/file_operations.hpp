// The file operations behind the file commands: path components, status, whole-file reads and
// replacing writes, recursive removal and copying. Paths are used exactly as given (absolute or
// relative to the current directory); every descriptor is opened with O_CLOEXEC. Errors are the
// texts the file commands pass on. Any thread; no locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/file_io.hpp"
#include "util/unique_fd.hpp"

namespace corvanta::file_ops {

inline constexpr std::string_view kNulInPath = file_io::kNulInPath;
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// Devices, pipes and sockets are refused by the readers: /dev/zero would never end, a pipe
// without a writer would block the worker for good.
inline constexpr std::string_view kNotRegularFile = "not a regular file (devices, pipes and sockets are not read)";

using file_io::has_nul;

// The system's description of `errnum`.
std::string os_error(int errnum);

enum class Follow : uint8_t { Links, NoLinks };

Expected<struct stat> status_of(const std::string& path, Follow follow);

// A path "exists" when its status can be read, following links.
bool path_exists(const std::string& path);

// A time before the epoch cannot be written as seconds and nanoseconds since it.
inline bool before_epoch(const timespec& t) { return t.tv_sec < 0; }

// ---- path components ----------------------------------------------------------------------
// Splitting ignores doubled and trailing separators and "." components, except a "." that
// starts a relative path.

struct PathComponents {
    bool absolute = false;
    bool leading_current = false;
    std::vector<std::string_view> names;  // normal names and ".."
};

PathComponents split_path(std::string_view path);

// The last component when it is a normal name.
std::optional<std::string_view> file_name_of(std::string_view path);

// The path without its last component; none for the root and the empty path. A bare name has
// the empty path as its parent.
std::optional<std::string> parent_of(std::string_view path);

// The text after the last dot of the name; empty for no dot, a leading dot only, a name that
// ends in a dot, or an extension that is not UTF-8.
std::string extension_of(std::string_view name);

std::string strip_trailing_separators(const std::string& path);

// ---- operations ---------------------------------------------------------------------------

// Creates a folder and its missing parents (mode 0777 before the umask). "" and existing
// folders are accepted; an existing non-folder gives the system's "File exists".
Expected<void> create_dir_all(const std::string& path);

// Creates the missing folders above `path`.
Expected<void> create_parent_of(const std::string& path);

struct ReadOutcome {
    std::string bytes;
    bool over_limit = false;  // more than the limit arrived; `bytes` is incomplete
    uint64_t size_at_open = 0;
};

// Reads a regular file whole, or up to `limit` + 1 bytes. Folders give the system's
// "Is a directory"; devices, pipes and sockets are refused without being opened for reading.
Expected<ReadOutcome> read_regular_file(const std::string& path, std::optional<uint64_t> limit);

// A whole regular file that must be UTF-8 (kInvalidUtf8 otherwise).
Expected<std::string> read_utf8_file(const std::string& path);

// Writes the file in place as a plain write, the space reserved first (see
// file_io::write_in_place). New files get `create_mode` less the umask.
Expected<void> write_whole_file(const std::string& path, std::string_view data, mode_t create_mode);

// Removes a folder and everything in it. A link is never followed: entries are examined without
// following links and sub-folders are opened with O_NOFOLLOW relative to their parent, so a link
// swapped in during the walk makes it fail rather than lead it out of the tree.
Expected<void> remove_tree(const std::string& path);

// Copies a regular file (or the file a link points to); the destination is written in place as
// by write_whole_file (the source's length reserved first) and gets the source's permission
// bits. The same file on both sides is refused before anything is written.
Expected<void> copy_regular_file(const std::string& source, const std::string& destination);

}  // namespace corvanta::file_ops
