// Commands of the file system module: file commands, the project file tree, the folder picker,
// file watching, the application's directories, version and customer configuration, links and
// screenshot files.
//
// Paths are used exactly as the interface passes them (absolute or relative to the current
// directory), never confined or normalised. Every descriptor is opened with O_CLOEXEC. The
// commands keep no state of their own except the running file watcher (FileWatchState, in the
// application's registry). Bodies run on the calling worker; select_directory runs on the
// blocking pool.
#pragma once

#include <span>

#include "shell/core/invocation.hpp"

namespace corvanta {

std::span<const CommandEntry> file_system_commands();

}  // namespace corvanta
