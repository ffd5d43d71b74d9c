#include "util/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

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
    for (int i = 0; i <= kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return os_err(errno);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string target(4096, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return os_err(errno);
        if (static_cast<size_t>(n) >= target.size()) return os_err(ENAMETOOLONG);
        target.resize(static_cast<size_t>(n));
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
        if (n == 0) return err("failed to write whole buffer");
        done += static_cast<size_t>(n);
    }
    return {};
}

namespace {

// Creates or truncates and writes, without waiting for a reader when the path is a pipe.
Expected<void> fill_in_place(const std::string& path, mode_t create_mode, const Filler& fill) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, create_mode));
    if (fd.get() < 0) return os_err(errno);
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fill(fd.get());
}

std::string random_suffix() {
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
    if (!S_ISREG(st.st_mode)) return err(std::string(kNotRegularFile));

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

Expected<FileBytes> read_regular_file(std::string_view path, uint64_t max_bytes, Links links) {
    return read_bounded(path, max_bytes, links, false);
}

Expected<std::string> read_file_capped(std::string_view path, uint64_t max_bytes, Links links) {
    CV_TRY(read, read_bounded(path, max_bytes, links, true));
    if (read.over_limit) return err(too_large_text(max_bytes));
    return std::move(read.bytes);
}

bool is_temporary_name_for(std::string_view name, std::string_view target_name) {
    if (name.size() != target_name.size() + 2 + kSuffixLen) return false;
    if (name[0] != '.' || name.substr(1, target_name.size()) != target_name || name[1 + target_name.size()] != '.')
        return false;
    return std::all_of(name.end() - kSuffixLen, name.end(),
                       [](char c) { return kNameChars.find(c) != std::string_view::npos; });
}

Expected<void> write_file_replacing(std::string_view path, std::string_view data, mode_t create_mode) {
    return replace_file(path, create_mode, std::nullopt, [data](int fd) { return write_all(fd, data); });
}

Expected<void> replace_file(std::string_view path_view, mode_t create_mode, std::optional<mode_t> exact_mode,
                            const Filler& fill) {
    if (has_nul(path_view)) return err(std::string(kNulInPath));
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
    if (::fsync(fd.get()) != 0) return fail(errno);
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
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
    return {};
}

}  // namespace corvanta::file_io
