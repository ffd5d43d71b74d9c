// The async runtime: a worker pool sized to the processors for commands; a pool for short calls
// that block (dialog hand-overs, main-thread getters and setters, stops); and a pool for long
// exchanges with outside services (speech-to-text, chat, model download, the monitor daemon), so
// that many slow exchanges in flight never hold back a short blocking call, and blocking never
// starves the workers. The pools are created on first use and live for the rest of the process.
#pragma once

#include <functional>

namespace corvanta::runtime {

// Runs `task` on a worker thread. Never blocks the caller.
void spawn(std::function<void()> task);

// Runs `task` on the pool of short blocking calls. Never blocks the caller.
void spawn_blocking(std::function<void()> task);

// Runs `task` on the pool of long exchanges. Never blocks the caller.
void spawn_exchange(std::function<void()> task);

// Number of worker threads (processor count unless CORVANTA_WORKERS says otherwise).
unsigned worker_count();

// Threads of the pool of short blocking calls, and of the pool of long exchanges.
inline constexpr unsigned kBlockingThreads = 64;
inline constexpr unsigned kExchangeThreads = 64;

}  // namespace corvanta::runtime
