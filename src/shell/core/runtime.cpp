#include "shell/core/runtime.hpp"

#include <cstdlib>
#include <thread>

#include "shell/core/task_pool.hpp"

namespace corvanta::runtime {

namespace {

using namespace std::chrono_literals;

unsigned configured_workers() {
    if (const char* v = std::getenv("CORVANTA_WORKERS")) {
        int n = std::atoi(v);
        if (n > 0 && n <= 512) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

// Leaked on purpose: the process ends with _exit and no pool is ever destroyed while tasks run.
// Two workers stay awake for a millisecond after a task: the page sends its next call within
// about that time (answer, page, next request), and finding a worker awake saves a wake-up on
// every call of a burst; with one, many calls in flight made the threads take turns sleeping, and
// the main thread paid a wake-up on about every other call. One thread of the short blocking calls stays awake briefly too; the long
// exchanges take milliseconds at least, so their threads sleep at once.
TaskPool& workers() {
    static auto* pool = new TaskPool({configured_workers(), 1000us, 2, "cv-worker"});
    return *pool;
}

TaskPool& blocking() {
    static auto* pool = new TaskPool({kBlockingThreads, 50us, 1, "cv-blocking"});
    return *pool;
}

TaskPool& exchanges() {
    static auto* pool = new TaskPool({kExchangeThreads, 0us, 0, "cv-exchange"});
    return *pool;
}

}  // namespace

void spawn(Task task) { workers().post(std::move(task)); }

void spawn_blocking(Task task) { blocking().post(std::move(task)); }

void spawn_exchange(Task task) { exchanges().post(std::move(task)); }

}  // namespace corvanta::runtime
