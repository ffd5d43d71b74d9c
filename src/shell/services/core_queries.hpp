// The shell's core queries that need no GTK:
//   app:  version, name, identifier, bundle_type (null), orvex_version (the shell's version),
//         supports_multiple_windows (true); register_listener / remove_listener resolve null
//         and never fire (no application events on this desktop).
//   path: basename {path, ext?}, dirname {path}, extname {path}, is_absolute {path},
//         join {paths}, normalize {path}, resolve {paths}, resolve_directory {directory, path?}
//         (directory numbers: 1 Audio, 2 Cache, 3 Config, 4 Data, 5 LocalData, 6 Document,
//         7 Download, 8 Picture, 9 Public, 10 Video, 11 Resource, 12 Temp, 13 AppConfig,
//         14 AppData, 15 AppLocalData, 16 AppCache, 17 AppLog, 18 Desktop, 19 Executable,
//         20 Font, 21 Home, 22 Runtime, 23 Template).
// The tray, menu, image and resources commands refuse explicitly: this host builds none of them.
#pragma once

#include <filesystem>
#include <string>

#include "shell/core/app.hpp"
#include "util/expected.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::core_queries {

inline constexpr std::string_view kShellVersion = "1.0.0";

void install(ipc::PlatformCommands& commands);

// resolve_directory's table, exposed for tests.
Expected<std::filesystem::path> base_directory(int directory, std::string_view identifier);

}  // namespace corvanta::core_queries
