#include "shell/gtk/web_context.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/paths.hpp"

namespace corvanta::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "webview";

// Entries that WebKit alone creates in its data and cache folders: a folder holding one of them
// is taken for WebKit's, so a folder of another program that shares the file name is left alone.
constexpr std::string_view kWebKitEntries[] = {
    "localstorage", "storage",   "databases", "indexeddb",   "hsts-storage.sqlite", "mediakeys",
    "deviceidhashsalts", "itp",  "serviceworkers", "WebKitCache", "CacheStorage", "applications",
};

bool looks_like_webkit_folder(const fs::path& dir) {
    std::error_code ec;
    for (std::string_view entry : kWebKitEntries) {
        if (fs::exists(dir / entry, ec)) return true;
    }
    return false;
}

// Moves `from` to `to` unless `to` exists (also when another launch creates it meanwhile).
std::optional<std::string> move_folder(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(from, ec)) || fs::exists(fs::symlink_status(to, ec))) return std::nullopt;
    if (!looks_like_webkit_folder(from)) return std::nullopt;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fmt::format("cannot create {}: {}", to.parent_path().string(), ec.message());
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST) {
        return fmt::format("cannot move {} to {}: {} (os error {})", from.string(), to.string(), std::strerror(errno),
                           errno);
    }
    return std::nullopt;
}

}  // namespace

Expected<WebDataFolders> web_data_folders(std::string_view identifier) {
    CV_TRY(data, paths::app_data_dir(identifier));
    CV_TRY(cache, paths::app_cache_dir(identifier));
    return WebDataFolders{data / kFolder, cache / kFolder};
}

std::vector<std::string> move_earlier_web_data(const WebDataFolders& to, std::string_view program) {
    std::vector<std::string> problems;
    // Only a plain file name names a folder of its own.
    if (program.empty() || program == "." || program == ".." || program.find('/') != std::string_view::npos)
        return problems;
    auto data_home = paths::data_home();
    auto cache_home = paths::cache_home();
    // A launch under the identifier's own name would find the application's data folder.
    if (data_home && *data_home / program != to.data.parent_path()) {
        if (auto p = move_folder(*data_home / program, to.data)) problems.push_back(std::move(*p));
    }
    if (cache_home && *cache_home / program != to.cache.parent_path()) {
        if (auto p = move_folder(*cache_home / program, to.cache)) problems.push_back(std::move(*p));
    }
    return problems;
}

glib::GObjectPtr<WebKitWebContext> make_web_context(const WebDataFolders& folders) {
    glib::GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(), nullptr));
    return glib::GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
}

}  // namespace corvanta::gtk
