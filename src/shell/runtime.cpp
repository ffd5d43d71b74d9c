#include "shell/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <thread>

namespace corvanta::runtime {

namespace {

unsigned configured_workers() {
    if (const char* v = std::getenv("CORVANTA_WORKERS")) {
        int n = std::atoi(v);
        if (n > 0 && n <= 512) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

// Leaked on purpose: the process ends with _exit and no pool is ever destroyed while tasks run.
boost::asio::thread_pool& workers() {
    static auto* pool = new boost::asio::thread_pool(configured_workers());
    return *pool;
}

boost::asio::thread_pool& blocking() {
    static auto* pool = new boost::asio::thread_pool(64);
    return *pool;
}

}  // namespace

void spawn(std::function<void()> task) { boost::asio::post(workers(), std::move(task)); }

void spawn_blocking(std::function<void()> task) { boost::asio::post(blocking(), std::move(task)); }

unsigned worker_count() { return configured_workers(); }

}  // namespace corvanta::runtime
