// mkdir -p: creates a directory and its missing parents with mode 0777 less the umask. Any
// thread; no locks.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "util/expected.hpp"
#include "util/process.hpp"

namespace corvanta {

// An existing directory is fine; the error is the system's description of the failed mkdir.
inline Expected<void> create_dir_all(const std::filesystem::path& path) {
    auto is_dir = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int e = errno;
    if (e == ENOENT && path.has_parent_path() && path.parent_path() != path) {
        CV_TRY_VOID(create_dir_all(path.parent_path()));
        if (::mkdir(path.c_str(), 0777) == 0) return {};
        e = errno;
    }
    if (is_dir()) return {};
    return err(process::os_error_text(e));
}

}  // namespace corvanta
