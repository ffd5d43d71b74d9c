// The async runtime: a worker pool sized to the processors for commands, and a separate pool
// for calls that block (dialogs, HTTP, main-thread getters), so blocking never starves workers.
// Both pools are created on first use and live for the rest of the process.
#pragma once

#include <functional>

namespace corvanta::runtime {

// Runs `task` on a worker thread. Never blocks the caller.
void spawn(std::function<void()> task);

// Runs `task` on the blocking pool. Never blocks the caller.
void spawn_blocking(std::function<void()> task);

// Number of worker threads (processor count unless CORVANTA_WORKERS says otherwise).
unsigned worker_count();

}  // namespace corvanta::runtime
