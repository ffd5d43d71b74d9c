/*
 * Works out base folders from environment variables, with the user's home as the fallback, and
 * joins names onto them. The XDG bases share xdg_base, and the app functions add an identifier to
 * a base. A base that cannot be found is passed up as its error, so a caller must test the result
 * before using the path. The code here creates no folders.
 */
#include "util/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "util/env.hpp"

namespace corvanta::paths {

namespace {

Expected<fs::path> xdg_base(const char* var, const char* fallback_under_home) {
    // A usable variable wins before the home directory is looked up, so it works even when
    // home_dir would fail.
    if (auto v = env_absolute_path(var)) return *v;
    auto home = home_dir();
    if (!home) return home;
    return *home / fallback_under_home;
}

}  // namespace

std::optional<fs::path> passwd_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to suggest; the buffer then gets 16384 bytes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // getpwuid_r also returns 0 when no entry matches and leaves result null, so both are tested.
    // pw_dir points into buf, so the path is copied out before buf goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0]) {
        return fs::path(result->pw_dir);
    }
    return std::nullopt;
}

Expected<fs::path> home_dir() {
    if (auto h = env_nonempty("HOME")) return fs::path(*h);
    if (auto home = passwd_home()) return *home;
    return err("unknown path");
}

Expected<fs::path> config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
Expected<fs::path> data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }
Expected<fs::path> cache_home() { return xdg_base("XDG_CACHE_HOME", ".cache"); }

Expected<fs::path> user_dir(std::string_view name) {
    auto home = home_dir();
    if (!home) return home;
    auto config = config_home();
    if (!config) return config;
    // A file that cannot be opened leaves the stream failed: the loop is skipped and the last
    // return reports the error.
    std::ifstream in(*config / "user-dirs.dirs");
    std::string key = "XDG_" + std::string(name) + "_DIR=";
    std::string line;
    while (std::getline(in, line)) {
        // The key includes the '=' and must start the line, so commented lines do not match. The
        // first matching line decides the result.
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            // The slash has to go, because joining an absolute path would replace the home:
            // "$HOME/Videos" leaves "Videos", joined as <home>/Videos.
            if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
            // "$HOME/" alone means the user disabled the directory.
            if (rest.empty()) return err("unknown path");
            return *home / rest;
        }
        if (!value.empty() && value[0] == '/') return fs::path(value);
        return err("unknown path");
    }
    return err("unknown path");
}

fs::path temp_dir() {
    if (auto t = env_nonempty("TMPDIR")) return fs::path(*t);
    return fs::path("/tmp");
}

Expected<fs::path> app_config_dir(std::string_view identifier) {
    auto base = config_home();
    if (!base) return base;
    return *base / identifier;
}

Expected<fs::path> app_data_dir(std::string_view identifier) {
    auto base = data_home();
    if (!base) return base;
    return *base / identifier;
}

Expected<fs::path> app_local_data_dir(std::string_view identifier) { return app_data_dir(identifier); }

Expected<fs::path> app_cache_dir(std::string_view identifier) {
    auto base = cache_home();
    if (!base) return base;
    return *base / identifier;
}

Expected<fs::path> app_log_dir(std::string_view identifier) {
    auto base = app_data_dir(identifier);
    if (!base) return base;
    return *base / "logs";
}

}  // namespace corvanta::paths
