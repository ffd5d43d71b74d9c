// Commands of the monitor module: start, stop, shut down and probe the companion monitor
// daemon, and pass the interface's queries on to it (one request and one response per call).
//
// Threads: the commands run on the pool of long exchanges (each waits on the daemon's socket
// with a deadline). DaemonState's lock is held only to read, store or take out the child
// handle (and across the kill); never across an exchange or a process start. Overlapping
// start_daemon calls are serialised by the state's own start lock, taken before the state lock.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "shell/core/invocation.hpp"
#include "shell/services/shell_process.hpp"

namespace corvanta {

struct DaemonState {
    std::mutex mutex;  // guards `child`
    // The last daemon that start_daemon started in this launch; it stays after that daemon
    // exits by itself until stop_daemon, shutdown_daemon or a new start replaces it.
    std::unique_ptr<shell_service::ChildHandle> child;
    // Serialises start_daemon, so overlapping starts launch one daemon.
    std::mutex start_mutex;
};

std::span<const CommandEntry> monitor_commands();

}  // namespace corvanta
