/*
 * Moves a screenshot from a file another process wrote into memory and leaves no file behind on
 * success. A portal answer passes through path_from_file_uri first, whereas a GNOME Shell capture
 * supplies its own path inside a PrivateTempDir. read_and_remove does its checks on the open
 * descriptor, so they concern the file it really reads. PrivateTempDir ties a directory's lifetime
 * to an object and empties it on destruction.
 */
#include "capture/screenshot_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"
#include "util/url.hpp"

namespace corvanta::capture {

namespace {

constexpr std::size_t kMaxFileBytes = 512u << 20;

// stat follows links, so a symbolic link to a directory passes too. Empty and relative paths are
// refused, and the caller then falls back to the general temporary directory.
bool is_private_dir(const std::filesystem::path& p) {
    struct stat st {};
    return !p.empty() && p.is_absolute() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Expected<std::filesystem::path> path_from_file_uri(std::string_view uri) {
    auto parsed = url::parse(uri);
    if (!parsed || parsed->scheme != "file") return err(fmt::format("not a file URI: \"{}\"", uri));
    if (!parsed->host.empty() && parsed->host != "localhost") {
        return err(fmt::format("the file URI names another host: \"{}\"", uri));
    }
    // Decoding comes before the checks so that they see the final path: "/tmp/a%20b.png" becomes
    // "/tmp/a b.png", and an encoded "%00" is caught below. A NUL would cut the path short at the
    // system calls.
    std::string path = url::percent_decode(parsed->path);
    if (path.empty() || path[0] != '/') return err(fmt::format("the file URI has no absolute path: \"{}\"", uri));
    if (path.find('\0') != std::string::npos) return err("the file URI contains a NUL byte");
    return std::filesystem::path(path);
}

Expected<std::vector<uint8_t>> read_and_remove(const std::filesystem::path& path) {
    // O_NOFOLLOW: a link at the name is refused; O_NONBLOCK: a FIFO cannot stall the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return err(fmt::format("cannot open the screenshot file {}: {}", path.string(), process::os_error_text(errno)));
    }
    struct stat opened {};
    // Asking the descriptor and not the path keeps type, size and identity tied to the opened file
    // even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &opened) != 0) return err(process::os_error_text(errno));
    if (!S_ISREG(opened.st_mode)) return err(fmt::format("the screenshot file {} is not a regular file", path.string()));
    if (static_cast<uint64_t>(opened.st_size) > kMaxFileBytes) return err("the screenshot file is too large");
    std::vector<uint8_t> data(static_cast<std::size_t>(opened.st_size));
    std::size_t done = 0;
    while (true) {
        // The reported size is only a first guess, since the file may still grow. A full buffer is
        // enlarged before reading because a zero-length read returns 0 and would look like the
        // end. For a 100-byte file the buffer grows to 65636, the next read returns 0, and the
        // result is cut back to 100. An empty file gives an empty vector, not an error.
        if (done == data.size()) {
            if (data.size() >= kMaxFileBytes) return err("the screenshot file is too large");
            data.resize(std::min(kMaxFileBytes, data.size() + 65536));
        }
        ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(fmt::format("cannot read the screenshot file: {}", process::os_error_text(errno)));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    // Remove the name only while it still is the file just read (not a link, not a replacement).
    struct stat now {};
    // Device and inode together identify a file. The error returns above leave the file where it
    // is, and a failed removal does not fail the read.
    if (::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == opened.st_dev &&
        now.st_ino == opened.st_ino) {
        ::unlink(path.c_str());
    }
    return data;
}

Expected<PrivateTempDir> PrivateTempDir::create() {
    std::filesystem::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && is_private_dir(runtime)) base = runtime;
    else base = paths::temp_dir();
    std::string tmpl = (base / "corvanta-screenshot-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real name. The directory is created with access for its owner only.
    if (!::mkdtemp(tmpl.data())) {
        return err(fmt::format("cannot create a private directory in {}: {}", base.string(),
                               process::os_error_text(errno)));
    }
    PrivateTempDir dir;
    dir.path_ = tmpl;
    return dir;
}

PrivateTempDir::~PrivateTempDir() {
    // An empty path means no directory belongs to this object.
    if (path_.empty()) return;
    UniqueFd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() >= 0) {
        // Entries are removed relative to the open directory, so a changed path cannot redirect
        // the deletion. With flag 0 unlinkat does not remove subdirectories, and rmdir fails
        // unless the directory is empty, so one holding a subdirectory stays.
        if (DirListing listing = open_listing(dir)) {
            while (dirent* e = ::readdir(listing.get())) {
                std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                ::unlinkat(::dirfd(listing.get()), e->d_name, 0);
            }
        }
    }
    ::rmdir(path_.c_str());
}

}  // namespace corvanta::capture
