// The async runtime: a worker pool sized to the processors for commands; a pool for short calls
// that block (dialog hand-overs, main-thread getters and setters, stops); and a pool for long
// exchanges with outside services (speech-to-text, chat, model download, the monitor daemon), so
// that many slow exchanges in flight never hold back a short blocking call, and blocking never
// starves the workers. The pools are created on first use and live for the rest of the process.
#pragma once

#include "shell/core/task_pool.hpp"

namespace corvanta::runtime {

// Each runs `task` (any callable, move-only ones included) and never blocks the caller. A task
// that throws is logged and the pool goes on.
// On a worker thread (processor count unless CORVANTA_WORKERS says otherwise).
void spawn(Task task);

// On the pool of short blocking calls.
void spawn_blocking(Task task);

// On the pool of long exchanges.
void spawn_exchange(Task task);

// Threads of the pool of short blocking calls: each open dialog hand-over, main-thread getter
// and stop holds one thread while it waits, and the page can have many such calls in flight
// (windows query their state at once); 64 covers a burst of every window's getters with room to
// spare, while an idle thread costs only its stack. The long exchanges are bounded the same way.
inline constexpr unsigned kBlockingThreads = 64;
inline constexpr unsigned kExchangeThreads = 64;

}  // namespace corvanta::runtime
