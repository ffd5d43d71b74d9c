// XDG base and user directories, resolved from the environment on each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace corvanta::paths {

namespace fs = std::filesystem;

// The product folder under the XDG data and videos directories.
inline constexpr std::string_view kProductFolder = "corvanta";

Expected<fs::path> home_dir();         // $HOME, else the password database
std::optional<fs::path> passwd_home(); // the real user's home in the password database
Expected<fs::path> config_home();      // $XDG_CONFIG_HOME (absolute), else ~/.config
Expected<fs::path> data_home();        // $XDG_DATA_HOME (absolute), else ~/.local/share
Expected<fs::path> cache_home();       // $XDG_CACHE_HOME (absolute), else ~/.cache
// An XDG user directory from user-dirs.dirs ("VIDEOS", "PICTURES", ...); fails when not set.
Expected<fs::path> user_dir(std::string_view name);
fs::path temp_dir();                   // $TMPDIR, else /tmp

// Application directories: the base joined with the application identifier.
Expected<fs::path> app_config_dir(std::string_view identifier);
Expected<fs::path> app_data_dir(std::string_view identifier);
Expected<fs::path> app_local_data_dir(std::string_view identifier);
Expected<fs::path> app_cache_dir(std::string_view identifier);
Expected<fs::path> app_log_dir(std::string_view identifier);  // <app data dir>/logs

}  // namespace corvanta::paths
