#include "util/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace corvanta::file_io {

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup
constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLen = 6;

Error os_err(int e) { return process::os_error(e); }

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows links in the last component until a non-link or a missing name.
Expected<std::string> resolve_links(std::string path) {
    // Forty links can be followed, since the last of the 41 passes only has to find a name that is
    // no link.
    for (int i = 0; i <= kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // A missing name is a valid result: the caller then creates the file a dangling link
            // points to.
            if (errno == ENOENT) return path;
            return os_err(errno);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string target(4096, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return os_err(errno);
        // readlink cuts long targets silently, so a full buffer cannot be told from a truncated
        // path.
        if (static_cast<size_t>(n) >= target.size()) return os_err(ENAMETOOLONG);
        target.resize(static_cast<size_t>(n));
        // A relative target counts from the folder of the link: /etc/a pointing to b becomes
        // /etc/b.
        path = (target.front() == '/') ? target : dir_of(path) + "/" + target;
    }
    return os_err(ELOOP);
}

}  // namespace

Expected<void> write_all(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_err(errno);
        }
        // Without this exit a write that makes no progress would loop forever.
        if (n == 0) return err("failed to write whole buffer");
        done += static_cast<size_t>(n);
    }
    return {};
}

namespace {

// Creates or truncates and writes, without waiting for a reader when the path is a pipe.
Expected<void> fill_in_place(const std::string& path, mode_t create_mode, const Filler& fill) {
    // With O_NONBLOCK, opening a pipe that has no reader fails at once with ENXIO.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, create_mode));
    if (fd.get() < 0) return os_err(errno);
    int flags = ::fcntl(fd.get(), F_GETFL);
    // Back to blocking mode, so that the filler waits on a full pipe instead of getting EAGAIN.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fill(fd.get());
}

std::string random_suffix() {
    // One generator per thread needs no lock. Names may still collide; O_EXCL in replace_file
    // detects that and another suffix is tried.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string s(kSuffixLen, 'x');
    for (auto& c : s) c = kNameChars[rng() % kNameChars.size()];
    return s;
}

}  // namespace

std::string too_large_text(uint64_t max_bytes) { return fmt::format("file is larger than {} bytes", max_bytes); }

namespace {

// `early`: a file whose size is already over the cap is not read at all.
Expected<FileBytes> read_bounded(std::string_view path_view, uint64_t max_bytes, Links links, bool early) {
    if (has_nul(path_view)) return err(std::string(kNulInPath));
    std::string path(path_view);
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::NoFollow ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (fd.get() < 0) return os_err(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_err(errno);
    if (S_ISDIR(st.st_mode)) return os_err(EISDIR);
    if (!S_ISREG(st.st_mode)) return err(ErrorKind::NotRegularFile, std::string(kNotRegularFile));

    FileBytes out;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size_at_open = static_cast<uint64_t>(st.st_size);
    if (early && out.size_at_open > max_bytes) {
        out.over_limit = true;
        return out;
    }
    uint64_t limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
    out.bytes.reserve(static_cast<size_t>(std::min<uint64_t>(out.size_at_open, limit)));
    char buffer[64 * 1024];
    while (out.bytes.size() < limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - out.bytes.size()));
        ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_err(errno);
        }
        if (got == 0) break;
        out.bytes.append(buffer, static_cast<size_t>(got));
    }
    out.over_limit = out.bytes.size() > max_bytes;
    return out;
}

}  // namespace

// An oversized file is no error here: the result has over_limit set and holds up to max_bytes + 1
// bytes.
Expected<FileBytes> read_regular_file(std::string_view path, uint64_t max_bytes, Links links) {
    return read_bounded(path, max_bytes, links, false);
}

Expected<std::string> read_file_capped(std::string_view path, uint64_t max_bytes, Links links) {
    CV_TRY(read, read_bounded(path, max_bytes, links, true));
    if (read.over_limit) return err(too_large_text(max_bytes));
    return std::move(read.bytes);
}

bool is_temporary_name_for(std::string_view name, std::string_view target_name) {
    // For target a.txt the length must be 5 + 2 + 6 = 13, as in .a.txt.Ab12Cd. Testing it first
    // keeps the index and iterator arithmetic below in range.
    if (name.size() != target_name.size() + 2 + kSuffixLen) return false;
    if (name[0] != '.' || name.substr(1, target_name.size()) != target_name || name[1 + target_name.size()] != '.')
        return false;
    return std::all_of(name.end() - kSuffixLen, name.end(),
                       [](char c) { return kNameChars.find(c) != std::string_view::npos; });
}

namespace {

// The open target of a plain write, and whether this write created it.
struct OpenTarget {
    UniqueFd fd;
    bool created = false;
};

// Opens `path` for writing as a plain write does (O_CREAT, links followed), but without
// truncating, and tells whether the file was made by this open. The open never waits for a
// pipe's reader; the descriptor is made blocking afterwards.
Expected<OpenTarget> open_target(const std::string& path, mode_t create_mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    struct stat before {};
    bool existed = ::stat(path.c_str(), &before) == 0;
    OpenTarget out;
    if (!existed) {
        out.fd = UniqueFd(::open(path.c_str(), kFlags | O_EXCL, create_mode));
        if (out.fd.get() < 0 && errno != EEXIST) return os_err(errno);
        // EEXIST: the name is a link whose target is missing, which the open below creates
        // (or someone made the file meanwhile, which the second look tells apart).
        out.created = out.fd.get() >= 0 || ::stat(path.c_str(), &before) != 0;
    }
    if (out.fd.get() < 0) {
        out.fd = UniqueFd(::open(path.c_str(), kFlags, create_mode));
        if (out.fd.get() < 0) return os_err(errno);
    }
    int flags = ::fcntl(out.fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(out.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return out;
}

// Removes the file this write created, by the name that leads to it now, and only while that
// name still is the open file.
void remove_created(const std::string& path, int fd) {
    auto target = resolve_links(path);
    struct stat open_st {};
    struct stat named {};
    if (!target || ::fstat(fd, &open_st) != 0 || ::lstat(target->c_str(), &named) != 0) return;
    if (named.st_dev == open_st.st_dev && named.st_ino == open_st.st_ino) (void)::unlink(target->c_str());
}

// flock(LOCK_EX), waiting at most `wait` for another holder. A lock someone else keeps for
// longer (another program's) must not stall the write: it then goes ahead without it.
void lock_for_writing(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return;  // no locks on this file system
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Reserves [0, length) on the open file before any old byte changes. False with errno when the
// space cannot be had; true also when the file system cannot reserve at all.
bool reserve(int fd, uint64_t length) {
    if (length == 0) return true;
    if (length > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    for (;;) {
        if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0) return true;
        if (errno == EINTR) continue;
        return errno == EOPNOTSUPP || errno == ENOSYS;
    }
}

// The write of a regular file, under the file's lock: reserve, set the mode, write, cut.
Expected<void> write_regular(int fd, const PlainWrite& how, const Filler& fill) {
    lock_for_writing(fd, how.lock_wait);
    struct stat st {};  // taken under the lock: another writer may just have changed the length
    if (::fstat(fd, &st) != 0) return os_err(errno);
    const off_t old_length = st.st_size;
    auto cut = [fd](off_t length) {
        while (::ftruncate(fd, length) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    };
    // Puts the old length back (a reservation may have grown the file) and fails.
    auto give_back = [&](int e) -> Expected<void> {
        (void)cut(old_length);
        return os_err(e);
    };
    if (!reserve(fd, how.length)) return give_back(errno);
    if (how.exact_mode && (st.st_mode & 07777) != *how.exact_mode && ::fchmod(fd, *how.exact_mode) != 0)
        return give_back(errno);
    auto filled = fill(fd);
    off_t written = ::lseek(fd, 0, SEEK_CUR);
    if (!filled) {
        // Whatever was written stays, as with any plain write that fails part-way; only the
        // reserved space beyond it and beyond the old end goes.
        if (written >= 0) (void)cut(std::max(written, old_length));
        return filled;
    }
    if (written < 0 || !cut(written)) return os_err(errno);
    return {};
}

}  // namespace

Expected<void> write_in_place(std::string_view path_view, const PlainWrite& how, const Filler& fill) {
    if (has_nul(path_view)) return err(std::string(kNulInPath));
    const std::string path(path_view);
    CV_TRY(target, open_target(path, how.create_mode));
    const int fd = target.fd.get();
    struct stat st {};
    // A pipe or a device takes the content as it comes; there is nothing to reserve or cut.
    Expected<void> written = ::fstat(fd, &st) != 0 ? os_err(errno)
                             : S_ISREG(st.st_mode) ? write_regular(fd, how, fill)
                                                   : fill(fd);
    if (!written && target.created) remove_created(path, fd);
    return written;
}

Expected<void> write_file_in_place(std::string_view path, std::string_view data, mode_t create_mode) {
    PlainWrite how;
    how.create_mode = create_mode;
    how.length = data.size();
    return write_in_place(path, how, [data](int fd) { return write_all(fd, data); });
}

Expected<void> write_file_replacing(std::string_view path, std::string_view data, mode_t create_mode) {
    return replace_file(path, create_mode, std::nullopt, [data](int fd) { return write_all(fd, data); });
}

Expected<void> replace_file(std::string_view path_view, mode_t create_mode, std::optional<mode_t> exact_mode,
                            const Filler& fill) {
    if (has_nul(path_view)) return err(std::string(kNulInPath));
    // Resolving first makes the rename replace the file behind a link; otherwise the link itself
    // would be overwritten.
    CV_TRY(target, resolve_links(std::string(path_view)));

    struct stat existing {};
    bool exists = ::stat(target.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) return os_err(errno);
    if (exists && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) return os_err(EISDIR);
        return fill_in_place(target, create_mode, fill);
    }

    const std::string dir = dir_of(target);
    const std::string name = name_of(target);
    std::string temp;
    int raw = -1;
    // The temporary shares the target's folder because rename cannot cross file systems. When it
    // stands in for an existing file it starts as 0600, so other users cannot open it before the
    // owner and mode are copied.
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = dir + "/." + name + "." + random_suffix();
        // A new file: the kernel applies the umask to `create_mode`.
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, exists ? 0600 : create_mode);
        if (raw >= 0) break;
        int e = errno;
        if (e == EEXIST) continue;
        // No temporary can be made in this folder: write the target itself as a plain write does.
        if (e == EACCES || e == EPERM || e == EROFS || e == ENAMETOOLONG) {
            CV_TRY_VOID(fill_in_place(target, create_mode, fill));
            if (exact_mode) (void)::chmod(target.c_str(), *exact_mode);
            return {};
        }
        return os_err(e);
    }
    if (raw < 0) return os_err(EEXIST);
    UniqueFd fd(raw);

    // Takes the error number by value, because the close and unlink may change errno.
    auto fail = [&](int e) -> Expected<void> {
        fd.reset();
        ::unlink(temp.c_str());
        return os_err(e);
    };
    if (exists) {
        // Owner first: changing it may clear set-id bits that the chmod then puts back.
        (void)::fchown(fd.get(), existing.st_uid, existing.st_gid);
        if (::fchmod(fd.get(), exact_mode ? *exact_mode : existing.st_mode & 07777) != 0) return fail(errno);
    } else if (exact_mode && ::fchmod(fd.get(), *exact_mode) != 0) {
        return fail(errno);
    }
    if (auto written = fill(fd.get()); !written) {
        fd.reset();
        ::unlink(temp.c_str());
        return written;
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Closed by hand because close can report a late write error. The descriptor is released even
    // on failure: Linux has already freed the number, and a second close could hit a file another
    // thread just opened.
    if (::close(fd.get()) != 0) {
        int e = errno;
        (void)fd.release();
        ::unlink(temp.c_str());
        return os_err(e);
    }
    (void)fd.release();
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return os_err(e);
    }
    // Syncing the folder makes the rename itself survive a crash. Failure is ignored, as the new
    // content is already in place.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
    return {};
}

FolderLock::FolderLock(const std::filesystem::path& path) {
    // replace_file writes beside the file a link leads to, so that is the folder to lock.
    auto resolved = resolve_links(path.native());
    const std::filesystem::path file = resolved ? std::filesystem::path(*resolved) : path;
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    dir_fd_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd_.get() < 0) return;
    while (::flock(dir_fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // Every writer of the file holds this lock, so any temporary beside it now is what a
    // killed writer left behind.
    UniqueFd list_fd(::fcntl(dir_fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (list_fd.get() < 0) return;
    DirListing listing = open_listing(list_fd);
    if (!listing) return;
    const std::string name = file.filename().string();
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(listing.get())) {
        if (is_temporary_name_for(entry->d_name, name)) stale.emplace_back(entry->d_name);
    }
    for (const auto& n : stale) (void)::unlinkat(dir_fd_.get(), n.c_str(), 0);
}

}  // namespace corvanta::file_io
