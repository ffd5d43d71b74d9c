#include "commands/file_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/create_dir_all.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace corvanta::file_ops {

namespace {

constexpr std::string_view kSourceNotRegular =
    "the source path is neither a regular file nor a symlink to a regular file";
constexpr std::string_view kSameFile = "source and destination are the same file";

}  // namespace

std::string os_error(int errnum) { return process::os_error_text(errnum); }

Expected<struct stat> status_of(const std::string& path, Follow follow) {
    // c_str() ends at the first NUL for the system call, so a path "a", NUL, "b" would be examined
    // as "a"; it is refused instead.
    if (has_nul(path)) return err(std::string(kNulInPath));
    struct stat st {};
    int rc = follow == Follow::Links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return err(os_error(errno));
    return st;
}

// Any failure counts as absent: a dangling link or a parent folder that may not be searched gives
// false too.
bool path_exists(const std::string& path) { return status_of(path, Follow::Links).ok(); }

// The names are views into `path`, so the caller's text must outlive the result. "./a//b/" gives
// leading_current with a and b; "/a/./.." gives absolute with a and "..", which is kept and not
// resolved.
PathComponents split_path(std::string_view path) {
    PathComponents c;
    c.absolute = !path.empty() && path[0] == '/';
    size_t i = 0;
    bool first = true;
    // The bound is inclusive: at i == size the last piece is empty and adds nothing, then `end +
    // 1` passes the size and ends the loop. An empty path makes one such pass.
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

std::optional<std::string_view> file_name_of(std::string_view path) {
    auto c = split_path(path);
    if (c.names.empty() || c.names.back() == "..") return std::nullopt;
    // The view points into the caller's text, not into `c`, so it stays valid after `c` is gone.
    return c.names.back();
}

std::optional<std::string> parent_of(std::string_view path) {
    auto c = split_path(path);
    if (c.names.empty()) {
        if (c.leading_current) return std::string();
        return std::nullopt;
    }
    // "/a/b" gives "/a", "./a/b" gives "./a", and "a" gives the empty path.
    std::string out = c.absolute ? "/" : (c.leading_current ? "./" : "");
    for (size_t i = 0; i + 1 < c.names.size(); ++i) {
        if (i > 0) out += '/';
        out += c.names[i];
    }
    // For "./a" nothing followed the prefix, so its slash is dropped.
    if (out == "./") out = ".";
    return out;
}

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

Expected<void> create_dir_all(const std::string& path) {
    if (has_nul(path)) return err(std::string(kNulInPath));
    // The qualification matters: the bare name would find this function again, since a filesystem
    // path converts back to a string, and recurse.
    return corvanta::create_dir_all(std::filesystem::path(path));
}

Expected<void> create_parent_of(const std::string& path) {
    auto parent = parent_of(path);
    if (!parent) return {};
    return create_dir_all(*parent);
}

Expected<ReadOutcome> read_regular_file(const std::string& path, std::optional<uint64_t> limit) {
    if (has_nul(path)) return err(std::string(kNulInPath));
    if (auto st = status_of(path, Follow::Links); st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
        return err(std::string(kNotRegularFile));
    // The shared reader opens without waiting: should a pipe have been swapped in after the test
    // above, the open does not wait for a writer, and its own type check refuses it.
    auto read = file_io::read_regular_file(path, limit ? *limit : UINT64_MAX);
    if (!read) {
        if (read.failure().kind == ErrorKind::NotRegularFile) return err(std::string(kNotRegularFile));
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

Expected<void> write_whole_file(const std::string& path, std::string_view data, mode_t create_mode) {
    return file_io::write_file_in_place(path, data, create_mode);
}

namespace {

// Removes everything inside an open folder, without following links (see remove_tree).
Expected<void> remove_folder_contents(int dir_fd) {
    // Names are collected first, so the listing is finished before entries are removed and is not
    // held open during the recursion.
    std::vector<std::string> names;
    {
        // The listing reads through a copy of the descriptor, so `dir_fd` stays open.
        UniqueFd list_fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (list_fd.get() < 0) return err(os_error(errno));
        DirListing listing = open_listing(list_fd);
        if (!listing) return err(os_error(errno));
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart, so it is cleared before each call.
            errno = 0;
            dirent* entry = ::readdir(listing.get());
            if (!entry) {
                if (errno != 0) return err(os_error(errno));
                break;
            }
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
    }
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing needs no removal. Other errors end the
            // walk, with earlier removals already done.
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

}  // namespace

// Plain files are refused by the open. A trailing slash would make the system resolve a link in
// spite of O_NOFOLLOW, so delete_file strips it first.
Expected<void> remove_tree(const std::string& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return err(os_error(errno));
    CV_TRY_VOID(remove_folder_contents(dir.get()));
    if (::rmdir(path.c_str()) != 0) return err(os_error(errno));
    return {};
}

Expected<void> copy_regular_file(const std::string& source, const std::string& destination) {
    if (has_nul(source) || has_nul(destination)) return err(std::string(kNulInPath));
    if (auto st = status_of(source, Follow::Links); st && !S_ISREG(st->st_mode))
        return err(std::string(kSourceNotRegular));
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (in.get() < 0) return err(os_error(errno));
    struct stat src {};
    if (::fstat(in.get(), &src) != 0) return err(os_error(errno));
    if (!S_ISREG(src.st_mode)) return err(std::string(kSourceNotRegular));

    // The same file on both sides is refused before anything is written.
    struct stat dst {};
    if (::stat(destination.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
        return err(std::string(kSameFile));
    // Written in place as a plain write; a regular destination ends with the source's bits.
    file_io::PlainWrite how;
    how.create_mode = src.st_mode & 07777;
    how.exact_mode = src.st_mode & 07777;
    how.length = static_cast<uint64_t>(src.st_size);
    return file_io::write_in_place(destination, how, [&](int out) -> Expected<void> {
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

}  // namespace corvanta::file_ops
