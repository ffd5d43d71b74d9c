#include "commands/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/file_watch.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "shell/services/dialog.hpp"
#include "util/create_dir_all.hpp"
#include "util/encoding.hpp"
#include "util/file_io.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace corvanta {

namespace {

constexpr uint64_t kMaxReadFileBytes = 1048576;
constexpr std::string_view kNulInPath = file_io::kNulInPath;
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// Devices, pipes and sockets are refused by the readers: /dev/zero would never end, a pipe
// without a writer would block the worker for good.
constexpr std::string_view kNotRegularFile = "not a regular file (devices, pipes and sockets are not read)";
constexpr std::string_view kSourceNotRegular =
    "the source path is neither a regular file nor a symlink to a regular file";
constexpr std::string_view kSameFile = "source and destination are the same file";
constexpr std::string_view kBeforeEpoch = "SystemTime must be later than UNIX_EPOCH";
constexpr unsigned kTreeDepth = 3;

// ---- small helpers ------------------------------------------------------------------

std::string os_error(int errnum) { return process::os_error_text(errnum); }

using file_io::has_nul;

std::string lossy(std::string_view bytes) { return utf8_lossy(bytes); }

enum class Follow : uint8_t { Links, NoLinks };

Expected<struct stat> status_of(const std::string& path, Follow follow) {
    if (has_nul(path)) return err(std::string(kNulInPath));
    struct stat st {};
    int rc = follow == Follow::Links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return err(os_error(errno));
    return st;
}

// A path "exists" when its status can be read, following links.
bool path_exists(const std::string& path) { return status_of(path, Follow::Links).ok(); }

// ---- path components ------------------------------------------------------------------
// Splitting ignores doubled and trailing separators and "." components, except a "." that
// starts a relative path.

struct PathComponents {
    bool absolute = false;
    bool leading_current = false;
    std::vector<std::string_view> names;  // normal names and ".."
};

PathComponents split_path(std::string_view path) {
    PathComponents c;
    c.absolute = !path.empty() && path[0] == '/';
    size_t i = 0;
    bool first = true;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (first && !c.absolute && part == ".") c.leading_current = true;
        else if (!part.empty() && part != ".") c.names.push_back(part);
        first = false;
        i = end + 1;
    }
    return c;
}

// The last component when it is a normal name.
std::optional<std::string_view> file_name_of(std::string_view path) {
    auto c = split_path(path);
    if (c.names.empty() || c.names.back() == "..") return std::nullopt;
    return c.names.back();
}

// The path without its last component; none for the root and the empty path. A bare name has
// the empty path as its parent.
std::optional<std::string> parent_of(std::string_view path) {
    auto c = split_path(path);
    if (c.names.empty()) {
        if (c.leading_current) return std::string();
        return std::nullopt;
    }
    std::string out = c.absolute ? "/" : (c.leading_current ? "./" : "");
    for (size_t i = 0; i + 1 < c.names.size(); ++i) {
        if (i > 0) out += '/';
        out += c.names[i];
    }
    if (out == "./") out = ".";
    return out;
}

// The text after the last dot of the name; empty for no dot, a leading dot only, or a name
// that ends in a dot.
std::string extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    auto ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return {};
    return std::string(ext);
}

std::string strip_trailing_separators(const std::string& path) {
    std::string out = path;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// ---- file system operations ------------------------------------------------------------

// Creates a folder and its missing parents (mode 0777 before the umask). "" and existing
// folders are accepted; an existing non-folder gives the system's "File exists".
Expected<void> create_dir_all(const std::string& path) {
    if (has_nul(path)) return err(std::string(kNulInPath));
    return corvanta::create_dir_all(std::filesystem::path(path));
}

Expected<void> create_parent_of(const std::string& path) {
    auto parent = parent_of(path);
    if (!parent) return {};
    return create_dir_all(*parent);
}

struct ReadOutcome {
    std::string bytes;
    bool over_limit = false;  // more than the limit arrived; `bytes` is incomplete
    uint64_t size_at_open = 0;
};

// Reads a regular file whole, or up to `limit` + 1 bytes. Folders give the system's
// "Is a directory"; devices, pipes and sockets are refused without being opened for reading.
Expected<ReadOutcome> read_regular_file(const std::string& path, std::optional<uint64_t> limit) {
    if (has_nul(path)) return err(std::string(kNulInPath));
    if (auto st = status_of(path, Follow::Links); st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
        return err(std::string(kNotRegularFile));
    // The shared reader opens without waiting: should a pipe have been swapped in after the test
    // above, the open does not wait for a writer, and its own type check refuses it.
    auto read = file_io::read_regular_file(path, limit ? *limit : UINT64_MAX);
    if (!read) {
        if (read.error() == file_io::kNotRegularFile) return err(std::string(kNotRegularFile));
        return std::move(read).take_error();
    }
    ReadOutcome out;
    out.bytes = std::move(read->bytes);
    out.over_limit = read->over_limit;
    out.size_at_open = read->size_at_open;
    return out;
}

Expected<std::string> read_utf8_file(const std::string& path) {
    CV_TRY(read, read_regular_file(path, std::nullopt));
    if (!is_valid_utf8(read.bytes)) return err(std::string(kInvalidUtf8));
    return std::move(read.bytes);
}

// Replaces the file's content through a temporary beside it (see file_io::write_file_replacing).
// New files get `create_mode` less the umask.
Expected<void> write_whole_file(const std::string& path, std::string_view data, mode_t create_mode) {
    return file_io::write_file_replacing(path, data, create_mode);
}

// Removes everything inside an open folder. Entries are examined without following links and
// sub-folders are opened with O_NOFOLLOW relative to their parent, so a link swapped in during
// the walk makes it fail rather than lead it out of the tree.
Expected<void> remove_folder_contents(int dir_fd) {
    std::vector<std::string> names;
    {
        int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
        if (list_fd < 0) return err(os_error(errno));
        DIR* listing = ::fdopendir(list_fd);
        if (!listing) {
            int e = errno;
            ::close(list_fd);
            return err(os_error(e));
        }
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(listing);
            if (!entry) {
                int e = errno;
                ::closedir(listing);
                if (e != 0) return err(os_error(e));
                break;
            }
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
    }
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return err(os_error(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) return err(os_error(errno));
            CV_TRY_VOID(remove_folder_contents(sub.get()));
            if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return err(os_error(errno));
        } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
            return err(os_error(errno));
        }
    }
    return {};
}

Expected<void> remove_tree(const std::string& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return err(os_error(errno));
    CV_TRY_VOID(remove_folder_contents(dir.get()));
    if (::rmdir(path.c_str()) != 0) return err(os_error(errno));
    return {};
}

// Copies a regular file (or the file a link points to); the destination is truncated and gets
// the source's permission bits. The same file on both sides is refused before anything is
// truncated.
Expected<void> copy_regular_file(const std::string& source, const std::string& destination) {
    if (has_nul(source) || has_nul(destination)) return err(std::string(kNulInPath));
    if (auto st = status_of(source, Follow::Links); st && !S_ISREG(st->st_mode))
        return err(std::string(kSourceNotRegular));
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (in.get() < 0) return err(os_error(errno));
    struct stat src {};
    if (::fstat(in.get(), &src) != 0) return err(os_error(errno));
    if (!S_ISREG(src.st_mode)) return err(std::string(kSourceNotRegular));

    mode_t permissions = src.st_mode & 07777;
    // The same file on both sides is refused before anything is written.
    struct stat dst {};
    if (::stat(destination.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
        return err(std::string(kSameFile));
    // A regular destination is replaced whole, with the source's permission bits; a pipe or a
    // device is written in place.
    std::optional<mode_t> exact;
    if (::stat(destination.c_str(), &dst) != 0 || S_ISREG(dst.st_mode)) exact = permissions;
    return file_io::replace_file(destination, permissions, exact, [&](int out) -> Expected<void> {
        char buffer[128 * 1024];
        for (;;) {
            ssize_t got = ::read(in.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                return err(os_error(errno));
            }
            if (got == 0) return {};
            CV_TRY_VOID(file_io::write_all(out, std::string_view(buffer, static_cast<size_t>(got))));
        }
    });
}

// ---- JSON pieces ------------------------------------------------------------------------

bool before_epoch(const timespec& t) { return t.tv_sec < 0; }

Json file_timestamp(const timespec& t) {
    Json j = Json::object();
    auto& members = *j.get_ptr<Json::object_t*>();
    members.reserve(2);
    members.emplace_back("secs_since_epoch", static_cast<uint64_t>(t.tv_sec));
    members.emplace_back("nanos_since_epoch", static_cast<uint32_t>(t.tv_nsec));
    return j;
}

// A timestamp, or null when it lies before the epoch and cannot be written as one.
Json file_timestamp_or_null(const timespec& t) { return before_epoch(t) ? Json() : file_timestamp(t); }

std::string app_identifier(const Invocation& inv) { return inv.app->config().identifier; }

// ---- file commands ------------------------------------------------------------------------

Expected<Json> read_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    if (!path_exists(file_path)) return err("File does not exist: " + file_path);
    auto st = status_of(file_path, Follow::Links);
    if (!st) return err("Failed to get file metadata: " + st.error());
    if (S_ISDIR(st->st_mode)) return err("Path is a directory, not a file: " + file_path);
    auto size = static_cast<uint64_t>(st->st_size);
    if (size > kMaxReadFileBytes) return err(fmt::format("File too large ({} bytes). Maximum size is 1MB.", size));
    if (!S_ISREG(st->st_mode)) return err("Failed to read file: " + std::string(kNotRegularFile));

    auto read = read_regular_file(file_path, kMaxReadFileBytes);
    if (!read) return err("Failed to read file: " + read.error());
    if (read->over_limit) {
        // The file grew past the limit after its status was read.
        return err(fmt::format("File too large ({} bytes). Maximum size is 1MB.",
                               std::max<uint64_t>(read->size_at_open, read->bytes.size())));
    }
    if (!is_valid_utf8(read->bytes)) return err("Failed to read file: " + std::string(kInvalidUtf8));
    if (before_epoch(st->st_mtim)) return err("JSON error: " + std::string(kBeforeEpoch));

    Json result = Json::object();
    result["content"] = std::move(read->bytes);
    result["size"] = size;
    result["modified"] = file_timestamp(st->st_mtim);
    return result;
}

Expected<Json> write_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    CV_TRY(content, arg<std::string>(inv, "content"));
    if (auto made = create_parent_of(file_path); !made) return err("Failed to create directory: " + made.error());
    if (auto written = write_whole_file(file_path, content, 0666); !written)
        return err("Failed to write file: " + written.error());
    auto st = status_of(file_path, Follow::Links);
    if (!st) return err("Failed to get file metadata after write: " + st.error());

    Json result = Json::object();
    result["success"] = true;
    result["size"] = static_cast<uint64_t>(st->st_size);
    // A time before the epoch is reported as null: the file has been written, so failing
    // the call here would report a failure after a success.
    result["modified"] = file_timestamp_or_null(st->st_mtim);
    return result;
}

Expected<Json> file_exists(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    return Json(path_exists(file_path));
}

Expected<Json> delete_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    log::print_line("[FileSystem] Deleting file: " + file_path);
    auto st = status_of(file_path, Follow::Links);
    if (!st) return err("File or directory does not exist: " + file_path);
    if (S_ISDIR(st->st_mode)) {
        // A link to a folder is removed itself, never what it points to.
        std::string target = strip_trailing_separators(file_path);
        auto own = status_of(target, Follow::NoLinks);
        Expected<void> removed = (own && S_ISLNK(own->st_mode))
                                     ? (::unlink(target.c_str()) == 0 ? Expected<void>() : err(os_error(errno)))
                                     : remove_tree(target);
        if (!removed) return err("Failed to delete directory: " + removed.error());
    } else if (::unlink(file_path.c_str()) != 0) {
        return err("Failed to delete file: " + os_error(errno));
    }
    log::print_line("[FileSystem] ✅ File deleted successfully");
    return Json(true);
}

Expected<Json> copy_file(Invocation& inv) {
    CV_TRY(source, arg<std::string>(inv, "source"));
    CV_TRY(destination, arg<std::string>(inv, "destination"));
    log::print_line(fmt::format("[FileSystem] Copying file: {} -> {}", source, destination));
    if (!path_exists(source)) return err("Source file does not exist: " + source);
    if (auto made = create_parent_of(destination); !made)
        return err("Failed to create destination directory: " + made.error());
    if (auto copied = copy_regular_file(source, destination); !copied)
        return err("Failed to copy file: " + copied.error());
    log::print_line("[FileSystem] ✅ File copied successfully");
    return Json(true);
}

Expected<Json> get_file_info(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    if (!path_exists(file_path)) return err("File or directory does not exist: " + file_path);
    auto st = status_of(file_path, Follow::Links);
    if (!st) return err("Failed to get file metadata: " + st.error());

    std::string name;
    std::string extension;
    if (auto last = file_name_of(file_path); last && is_valid_utf8(*last)) {
        name = std::string(*last);
        extension = extension_of(*last);
    }
    // Built field by field, so the keys come out in ascending byte order.
    Json permissions = Json::object();
    permissions["readable"] = true;
    permissions["writable"] = (st->st_mode & 0222) != 0;
    Json info = Json::object();
    info["extension"] = extension;
    info["is_directory"] = S_ISDIR(st->st_mode);
    info["is_file"] = S_ISREG(st->st_mode);
    info["modified"] = before_epoch(st->st_mtim) ? uint64_t{0} : static_cast<uint64_t>(st->st_mtim.tv_sec);
    info["name"] = name;
    info["path"] = file_path;
    info["permissions"] = permissions;
    info["size"] = static_cast<uint64_t>(st->st_size);
    return info;
}

Expected<Json> ensure_directory(Invocation& inv) {
    CV_TRY(dir_path, arg<std::string>(inv, "dirPath"));
    if (auto made = create_dir_all(dir_path); !made) return err("Failed to create directory: " + made.error());
    return Json(true);
}

Expected<Json> get_app_data_dir(Invocation& inv) {
    CV_TRY(dir, paths::app_data_dir(app_identifier(inv)));
    return Json(lossy(dir.native()));
}

Expected<Json> write_secure_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    CV_TRY(content, arg<std::string>(inv, "content"));
    // Plain text, not encrypted: new files are made readable by their owner only. Existing
    // files keep their mode.
    if (auto written = write_whole_file(file_path, content, 0600); !written)
        return err("Failed to write file: " + written.error());
    return Json(true);
}

Expected<Json> read_secure_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    auto text = read_utf8_file(file_path);
    if (!text) return err("Failed to read file: " + text.error());
    return Json(std::move(*text));
}

// ---- project file tree ------------------------------------------------------------------
//
// A project can hold a hundred thousand entries, so the tree is written straight as JSON text.
// Each entry of the project folder is listed with everything under it (the system calls in
// listing order), then its node's text is appended to a buffer. Names are kept in one string and
// entries in one vector, so nothing is allocated per entry. Most of the time goes to the
// metadata calls, so the project folder's entries are taken by a few threads at once; the
// failure reported is the one the earliest failing entry met, as when listing one by one.

constexpr unsigned kTreeThreads = 4;

// Appends `s`, which is valid UTF-8, as a JSON string written the way the JSON library writes
// one: quote, backslash and control characters escaped, every other byte as it stands.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t copied = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + copied, i - copied);
        copied = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out.append(s.data() + copied, s.size() - copied);
    out += '"';
}

void append_number(std::string& out, uint64_t n) {
    char digits[20];
    char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// Appends an entry name to a folder path: a path that ends in a slash gets no second one.
void append_tree_name(std::string& path, std::string_view name) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
}

// One listed entry. A folder's own entries, once listed, are one run of the placed entries.
struct TreeEntry {
    size_t name_at = 0;  // in the names string
    size_t name_length = 0;
    size_t order = 0;  // place in its folder's listing: entries that sort equal keep it
    size_t first_child = 0;
    size_t child_count = 0;
    uint64_t size = 0;
    timespec modified{};
    bool is_dir = false;
    bool valid_name = false;
};

struct TreeRange {
    size_t first = 0;
    size_t count = 0;
};

// The name the tree shows and sorts by: a name that is not UTF-8 is shown as "?".
std::string_view shown_tree_name(std::string_view raw, bool valid_name) { return valid_name ? raw : "?"; }

// Whether a listed name is left out of the tree: hidden names and node_modules, told by their
// bytes before anything else is looked at.
bool skipped_tree_name(std::string_view raw, bool valid_name) {
    return raw == "." || raw == ".." || (valid_name && (raw.front() == '.' || raw == "node_modules"));
}

// Folders first, then byte order of the shown names (unsigned, as std::string compares), then
// listing order.
struct TreeSortKey {
    bool is_dir;
    std::string_view name;
    size_t order;
    bool operator<(const TreeSortKey& other) const {
        if (is_dir != other.is_dir) return is_dir;
        if (int order_of_names = name.compare(other.name); order_of_names != 0) return order_of_names < 0;
        return order < other.order;
    }
};

// Lists sub-trees of one project and writes their nodes. Each thread has its own, reused from
// one entry of the project folder to the next, so its storage is allocated once.
class TreeListing {
public:
    explicit TreeListing(std::string root) : folder_(std::move(root)) {}

    // Examines the entry `raw` (NUL-terminated) of the open folder `dir`, the folder `folder_`
    // names, at `depth`; a folder is listed when the tree goes deeper than that.
    Expected<TreeEntry> examine(int dir, std::string_view raw, bool valid_name, unsigned depth);

    // Appends the node of `e` to `out`. `path` is its folder's path, `path_valid` whether that is
    // UTF-8: a path through a name that is not is written with U+FFFD for the broken bytes.
    void write_node(std::string& out, std::string& path, bool path_valid, const TreeEntry& e) const;

    // A little over the length of the text of what was examined since the last restart.
    size_t text_size() const { return text_size_; }
    void restart() {
        names_.clear();
        placed_.clear();
        text_size_ = 0;
    }

private:
    // The length of a node's text without its name and path, and a little over.
    static constexpr size_t kNodeText = 144;

    // Lists the folder `folder_` names. `dir` is that folder, open; sub-folders are opened
    // relative to it without following links.
    Expected<TreeRange> list(UniqueFd dir, unsigned depth);
    void write_nodes(std::string& out, std::string& path, bool path_valid, TreeRange range) const;

    std::string_view name_of(const TreeEntry& e) const { return {names_.data() + e.name_at, e.name_length}; }
    TreeSortKey sort_key(const TreeEntry& e) const {
        return {e.is_dir, shown_tree_name(name_of(e), e.valid_name), e.order};
    }
    std::string joined(std::string_view name) const {
        std::string path = folder_;
        append_tree_name(path, name);
        return path;
    }

    std::string folder_;  // the folder being listed, its bytes as given
    std::string names_;   // every examined name, one after another
    std::vector<TreeEntry> placed_;  // each listed folder's entries in their order, one run per folder
    std::array<std::vector<TreeEntry>, kTreeDepth> reading_;  // the folder being read at each depth
    size_t text_size_ = 0;
};

Expected<TreeEntry> TreeListing::examine(int dir, std::string_view raw, bool valid_name, unsigned depth) {
    struct stat st {};
    if (::fstatat(dir, raw.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int failure = errno;
        return err(fmt::format("Failed to get metadata for {}: {}", lossy(joined(raw)), os_error(failure)));
    }
    TreeEntry e;
    e.name_at = names_.size();
    e.name_length = raw.size();
    e.size = static_cast<uint64_t>(st.st_size);
    e.modified = st.st_mtim;
    e.is_dir = S_ISDIR(st.st_mode);
    e.valid_name = valid_name;
    names_.append(raw);
    text_size_ += kNodeText + 2 * raw.size() + folder_.size();
    if (e.is_dir && depth + 1 < kTreeDepth) {
        size_t parent_length = folder_.size();
        append_tree_name(folder_, raw);
        UniqueFd sub(::openat(dir, raw.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) {
            int failure = errno;
            return err(fmt::format("Failed to read directory {}: {}", lossy(folder_), os_error(failure)));
        }
        CV_TRY(children, list(std::move(sub), depth + 1));
        folder_.resize(parent_length);
        e.first_child = children.first;
        e.child_count = children.count;
    }
    return e;
}

Expected<TreeRange> TreeListing::list(UniqueFd dir, unsigned depth) {
    DIR* listing = ::fdopendir(dir.get());
    if (!listing) return err(fmt::format("Failed to read directory {}: {}", lossy(folder_), os_error(errno)));
    dir.release();  // the listing owns the descriptor now
    std::unique_ptr<DIR, int (*)(DIR*)> owner(listing, &::closedir);

    auto& entries = reading_[depth];
    entries.clear();
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) return err("Failed to read directory entry: " + os_error(errno));
            break;
        }
        std::string_view raw = entry->d_name;
        bool valid_name = is_valid_utf8(raw);
        if (skipped_tree_name(raw, valid_name)) continue;
        CV_TRY(examined, examine(::dirfd(listing), raw, valid_name, depth));
        examined.order = entries.size();
        entries.push_back(examined);
    }
    std::sort(entries.begin(), entries.end(),
              [this](const TreeEntry& a, const TreeEntry& b) { return sort_key(a) < sort_key(b); });
    TreeRange range{placed_.size(), entries.size()};
    placed_.insert(placed_.end(), entries.begin(), entries.end());
    return range;
}

void TreeListing::write_node(std::string& out, std::string& path, bool path_valid, const TreeEntry& e) const {
    out += R"({"name":)";
    append_json_string(out, shown_tree_name(name_of(e), e.valid_name));
    out += R"(,"path":)";
    size_t parent_length = path.size();
    append_tree_name(path, name_of(e));
    bool valid = path_valid && e.valid_name;
    if (valid) append_json_string(out, path);
    else append_json_string(out, lossy(path));
    if (e.is_dir) {
        out += R"(,"is_directory":true,"children":)";
        write_nodes(out, path, valid, {e.first_child, e.child_count});
        out += R"(,"size":null)";
    } else {
        out += R"(,"is_directory":false,"children":null,"size":)";
        append_number(out, e.size);
    }
    // A time before the epoch gives null, so one such entry cannot fail the whole tree.
    if (before_epoch(e.modified)) {
        out += R"(,"modified":null})";
    } else {
        out += R"(,"modified":{"secs_since_epoch":)";
        append_number(out, static_cast<uint64_t>(e.modified.tv_sec));
        out += R"(,"nanos_since_epoch":)";
        append_number(out, static_cast<uint32_t>(e.modified.tv_nsec));
        out += "}}";
    }
    path.resize(parent_length);
}

void TreeListing::write_nodes(std::string& out, std::string& path, bool path_valid, TreeRange range) const {
    out += '[';
    for (size_t i = 0; i < range.count; ++i) {
        if (i > 0) out += ',';
        write_node(out, path, path_valid, placed_[range.first + i]);
    }
    out += ']';
}

// An entry of the project folder. The thread that examines it fills in the rest.
struct TreeTop {
    size_t name_at = 0;  // NUL-terminated in the names string
    size_t name_length = 0;
    bool valid_name = false;
    bool is_dir = false;
    size_t part = 0;  // which thread's text holds its node
    size_t text_at = 0;
    size_t text_length = 0;
    std::optional<std::string> failure;
};

// One thread's share: its listing, the text of the nodes it wrote, and an exception it met.
struct TreePart {
    explicit TreePart(const std::string& root) : listing(root), path(root) {}
    TreeListing listing;
    std::string text;
    std::string path;
    std::exception_ptr exception;
};

// The JSON text of the tree under `root`, an open folder whose path is `folder`.
Expected<std::string> build_file_tree(UniqueFd root, const std::string& folder) {
    DIR* listing = ::fdopendir(root.get());
    if (!listing) return err(fmt::format("Failed to read directory {}: {}", lossy(folder), os_error(errno)));
    root.release();  // the listing owns the descriptor now
    std::unique_ptr<DIR, int (*)(DIR*)> owner(listing, &::closedir);

    std::string names;
    std::vector<TreeTop> tops;
    std::optional<std::string> listing_failure;  // met after every entry in `tops`
    size_t folders = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) listing_failure = "Failed to read directory entry: " + os_error(errno);
            break;
        }
        std::string_view raw = entry->d_name;
        bool valid_name = is_valid_utf8(raw);
        if (skipped_tree_name(raw, valid_name)) continue;
        TreeTop top;
        top.name_at = names.size();
        top.name_length = raw.size();
        top.valid_name = valid_name;
        names.append(raw.data(), raw.size() + 1);
        tops.push_back(std::move(top));
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) ++folders;
    }

    // Threads take the entries in listing order; once one fails, later entries are not needed.
    const bool root_valid = is_valid_utf8(folder);
    std::atomic<size_t> next{0};
    std::atomic<size_t> first_failed{tops.size()};
    auto work = [&](TreePart& part, size_t part_index) {
        try {
            for (size_t i; (i = next.fetch_add(1)) < first_failed.load();) {
                TreeTop& top = tops[i];
                std::string_view raw(names.data() + top.name_at, top.name_length);
                auto examined = part.listing.examine(::dirfd(listing), raw, top.valid_name, 0);
                if (!examined) {
                    top.failure = std::move(examined).take_error().message;
                    size_t seen = first_failed.load();
                    while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
                    }
                    break;  // every entry before this one is taken already
                }
                top.is_dir = examined->is_dir;
                top.part = part_index;
                top.text_at = part.text.size();
                part.text.reserve(part.text.size() + part.listing.text_size());
                part.listing.write_node(part.text, part.path, root_valid, *examined);
                top.text_length = part.text.size() - top.text_at;
                part.listing.restart();
            }
        } catch (...) {
            part.exception = std::current_exception();
            first_failed.store(0);
        }
    };
    // One thread per folder at the top, up to a few; none more for a project of files.
    const size_t most = std::min(kTreeThreads, std::max(1u, std::thread::hardware_concurrency()));
    const size_t wanted = std::clamp<size_t>(folders, 1, most);
    std::vector<TreePart> parts;
    parts.reserve(wanted);
    for (size_t k = 0; k < wanted; ++k) parts.emplace_back(folder);
    {
        std::vector<std::jthread> helpers;
        for (size_t k = 1; k < parts.size(); ++k) {
            try {
                helpers.emplace_back(work, std::ref(parts[k]), k);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones there share the work
            }
        }
        work(parts[0], 0);
    }  // joined

    for (const auto& part : parts)
        if (part.exception) std::rethrow_exception(part.exception);
    for (const auto& top : tops)
        if (top.failure) return err(*top.failure);
    if (listing_failure) return err(*listing_failure);

    std::vector<size_t> order(tops.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](size_t i) {
        const TreeTop& top = tops[i];
        std::string_view raw(names.data() + top.name_at, top.name_length);
        return TreeSortKey{top.is_dir, shown_tree_name(raw, top.valid_name), i};
    };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });

    size_t length = 2 + (tops.empty() ? 0 : tops.size() - 1);
    for (const auto& top : tops) length += top.text_length;
    std::string out;
    out.reserve(length);
    out += '[';
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out += ',';
        const TreeTop& top = tops[order[i]];
        out.append(parts[top.part].text, top.text_at, top.text_length);
    }
    out += ']';
    return out;
}

Expected<Json> get_file_tree(Invocation& inv) {
    CV_TRY(project_path, arg<std::string>(inv, "projectPath"));
    if (!path_exists(project_path)) {
        log::print_line("Project path does not exist: " + project_path);
        inv.result_json_text = "[]";
        return Json();
    }
    UniqueFd root(::open(project_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return err(fmt::format("Failed to read directory {}: {}", project_path, os_error(errno)));
    CV_TRY(text, build_file_tree(std::move(root), project_path));
    // The call resolves with this text as it stands; the returned value is not used.
    inv.result_json_text = std::move(text);
    return Json();
}

// ---- folder picker ------------------------------------------------------------------------

Expected<Json> select_directory(Invocation& inv) {
    log::print_line("[FileSystem] Opening directory selection dialog");
    // The answer callback owns the only promise. Should the dialog service drop it uncalled,
    // the promise breaks and the wait below ends with the failure.
    auto promise = std::make_shared<std::promise<Expected<dialog::FolderAnswer>>>();
    auto answer = promise->get_future();
    dialog::pick_folder(*inv.app, [promise = std::move(promise)](Expected<dialog::FolderAnswer> result) {
        try {
            promise->set_value(std::move(result));
        } catch (const std::future_error&) {
            // Answered already: only the first answer counts.
        }
    });
    std::optional<Expected<dialog::FolderAnswer>> chosen;
    try {
        chosen.emplace(answer.get());
    } catch (const std::future_error&) {
        return err("Dialog operation failed");
    }
    if (!*chosen) return err("Dialog operation failed");
    Json result = Json::object();
    if (!(*chosen)->path) {
        log::print_line("[FileSystem] Directory selection canceled");
        result["canceled"] = true;
        result["file_path"] = "";
    } else {
        std::string text = lossy(*(*chosen)->path);
        log::print_line("[FileSystem] ✅ Directory selected: " + text);
        result["canceled"] = false;
        result["file_path"] = text;
    }
    result["error"] = nullptr;
    return result;
}

// ---- file watching ------------------------------------------------------------------------

std::shared_ptr<FileWatchState> watch_state(App& app) {
    if (auto state = app.state<FileWatchState>()) return state;
    app.manage(std::make_shared<FileWatchState>());  // keeps the first one when two race
    return app.state<FileWatchState>();
}

Expected<Json> start_file_watching(Invocation& inv) {
    CV_TRY(watch_paths, arg<std::vector<std::string>>(inv, "paths"));
    log::print_line(fmt::format("[FileSystem] Starting file watching for {} paths", watch_paths.size()));
    auto created = FileWatcher::create(*inv.app);
    if (!created) return err("Failed to create file watcher: " + created.error());
    std::unique_ptr<FileWatcher> watcher = std::move(created).value();
    for (const auto& path : watch_paths) {
        if (!path_exists(path)) {
            log::print_line("[FileSystem] ⚠️  Path does not exist, skipping: " + path);
            continue;
        }
        // On failure the new watcher and every watch of this call are released on return;
        // a watch started earlier keeps running.
        if (auto added = watcher->add_root(path); !added)
            return err(fmt::format("Failed to watch path {}: {}", path, added.error()));
        log::print_line("[FileSystem] ✅ Watching: " + path);
    }
    watcher->start();
    // A second start replaces the running watch, so a re-issued start gives no duplicate events.
    std::unique_ptr<FileWatcher> previous = watch_state(*inv.app)->replace(std::move(watcher));
    previous.reset();
    return Json(true);
}

Expected<Json> stop_file_watching(Invocation& inv) {
    log::print_line("[FileSystem] Stopping file watching");
    if (auto state = inv.app->state<FileWatchState>()) {
        // Stops and joins the receive loop, which prints that watching stopped.
        state->take().reset();
    }
    return Json(true);
}

// ---- directories, configuration, version ---------------------------------------------------

Expected<Json> get_resources(Invocation& inv) {
    std::string id = app_identifier(inv);
    CV_TRY(data, paths::app_data_dir(id));
    CV_TRY(cache, paths::app_cache_dir(id));
    CV_TRY(local_data, paths::app_local_data_dir(id));
    Json report = Json::object();
    report["app_data_dir"] = lossy(data.native());
    report["cache_dir"] = lossy(cache.native());
    report["config_dir"] = lossy(data.native());
    report["local_data_dir"] = lossy(local_data.native());
    report["recordings_dir"] = lossy((data / "recordings").native());
    report["screenshots_dir"] = lossy((data / "screenshots").native());
    return report;
}

Json default_customer_config() {
    Json features = Json::object();
    features["meetings"] = true;
    features["screenshots"] = true;
    features["transcription"] = true;
    Json ui = Json::object();
    ui["language"] = "en";
    ui["theme"] = "light";
    Json config = Json::object();
    config["customer"] = "default";
    config["features"] = features;
    config["ui"] = ui;
    return config;
}

// The parsed value with its keys in ascending byte order (the order of nlohmann::json's map).
Json to_sorted_json(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        Json out = Json::object();
        auto& members = *out.get_ptr<Json::object_t*>();
        for (const auto& [key, member] : value.items()) members.emplace_back(key, to_sorted_json(member));
        return out;
    }
    case nlohmann::json::value_t::array: {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(to_sorted_json(item));
        return out;
    }
    case nlohmann::json::value_t::string: return Json(value.get<std::string>());
    case nlohmann::json::value_t::boolean: return Json(value.get<bool>());
    case nlohmann::json::value_t::number_integer: return Json(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Json(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Json(value.get<double>());
    default: return Json();
    }
}

// The parser's description without its exception prefix ("[json.exception.parse_error.101] ").
std::string parse_error_text(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

Expected<Json> get_config(Invocation& inv) {
    CV_TRY(data, paths::app_data_dir(app_identifier(inv)));
    std::string path = (data / "customer-config.json").native();
    if (!path_exists(path)) return default_customer_config();
    auto text = read_utf8_file(path);
    if (!text) return err("Failed to read config file: " + text.error());
    // Duplicate keys: the last one counts.
    auto parsed = parse_json_sorted(*text);
    if (!parsed) return err("Invalid JSON in config file: " + parse_error_text(parsed.error()));
    return to_sorted_json(*parsed);
}

Expected<Json> get_app_version(Invocation& inv) {
    log::print_line("App version requested");
    if (const auto& version = inv.app->config().version) return Json(*version);
    log::print_line("Using fallback version");
    return Json("1.4.0");
}

// ---- links and screenshots ----------------------------------------------------------------

// Starts the first desktop launcher that can be started, detached: a session of its own, the
// standard streams on /dev/null, not waited for (it is reaped in the background).
Expected<void> open_with_launcher(const std::string& url) {
    const std::array<std::vector<std::string>, 4> launchers{{
        {"xdg-open", url},
        {"gio", "open", url},
        {"gnome-open", url},
        {"kde-open", url},
    }};
    process::SpawnOptions options;
    options.session = process::Session::New;
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    std::string last_error;
    for (const auto& argv : launchers) {
        auto child = process::Child::spawn(argv, options);
        if (child) return {};
        last_error = child.error();
    }
    return err(std::move(last_error));
}

Expected<Json> open_external_url(Invocation& inv) {
    CV_TRY(url, arg<std::string>(inv, "url"));
    log::print_line("Main process: Received request to open URL: " + url);
    if (url.empty()) return err("Invalid URL provided");
    auto parsed = url::parse(url);
    if (!parsed) return err("Invalid URL: " + parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https") return err("URL must use http or https protocol");
    std::string normalized = parsed->serialize();
    if (auto opened = open_with_launcher(normalized); !opened) return err("Failed to open URL: " + opened.error());
    log::print_line("Successfully opened URL: " + normalized);
    return Json(true);
}

Expected<Json> save_screenshot(Invocation& inv) {
    CV_TRY(image, arg<Bytes>(inv, "imageData"));
    CV_TRY(data, paths::app_data_dir(app_identifier(inv)));
    std::string folder = (data / "screenshots").native();
    if (auto made = create_dir_all(folder); !made)
        return err("Failed to create screenshots directory: " + made.error());
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    std::string file = folder + "/" + fmt::format("screenshot_{}.png", ms);
    std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    if (auto written = write_whole_file(file, bytes, 0666); !written)
        return err("Failed to save screenshot: " + written.error());
    log::print_line("Screenshot saved to: " + lossy(file));
    return Json(true);
}

Expected<Json> compress_screenshot(Invocation& inv) {
    CV_TRY(image, arg<Bytes>(inv, "imageData"));
    std::string encoded = base64_encode(image);
    log::print_line(fmt::format("Screenshot compressed to base64, size: {} characters", encoded.size()));
    return Json(std::move(encoded));
}

constexpr std::array kCommands{
    CommandEntry{"read_secure_file", &read_secure_file},
    CommandEntry{"write_secure_file", &write_secure_file},
    CommandEntry{"get_app_data_dir", &get_app_data_dir},
    CommandEntry{"ensure_directory", &ensure_directory},
    CommandEntry{"get_file_tree", &get_file_tree},
    CommandEntry{"read_file", &read_file},
    CommandEntry{"write_file", &write_file},
    CommandEntry{"file_exists", &file_exists},
    CommandEntry{"select_directory", &select_directory, Pool::Blocking},
    CommandEntry{"save_screenshot", &save_screenshot},
    CommandEntry{"compress_screenshot", &compress_screenshot},
    CommandEntry{"open_external_url", &open_external_url},
    CommandEntry{"get_app_version", &get_app_version},
    CommandEntry{"get_config", &get_config},
    CommandEntry{"get_resources", &get_resources},
    CommandEntry{"start_file_watching", &start_file_watching},
    CommandEntry{"stop_file_watching", &stop_file_watching},
    CommandEntry{"get_file_info", &get_file_info},
    CommandEntry{"copy_file", &copy_file},
    CommandEntry{"delete_file", &delete_file},
};

}  // namespace

std::span<const CommandEntry> file_system_commands() { return kCommands; }

}  // namespace corvanta
