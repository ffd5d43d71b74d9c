// The runtime's task pool: every task runs once, one thread keeps the posting order, posts wake
// sleeping threads when the awake ones are busy, and destruction joins its threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/core/task_pool.hpp"

using corvanta::runtime::TaskPool;
using namespace std::chrono_literals;

namespace {

struct Shape {
    const char* label;
    unsigned threads;
    std::chrono::microseconds spin;
    unsigned max_spinning;
};

const Shape kShapes[] = {
    {"one thread, sleeps at once", 1, 0us, 0},
    {"one thread, stays awake", 1, 200us, 1},
    {"four threads, sleep at once", 4, 0us, 0},
    {"four threads, one stays awake", 4, 200us, 1},
    {"sixteen threads, two stay awake", 16, 50us, 2},
};

TaskPool::Options options(const Shape& s) { return {s.threads, s.spin, s.max_spinning, "test-pool"}; }

// A count that the test can wait on with a bounded deadline.
class Counter {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++value_;
        changed_.notify_all();
    }
    bool wait_for_at_least(int n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return value_ >= n; });
    }
    int value() {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

}  // namespace

TEST(TaskPool, EveryTaskRunsOnceFromManyPosters) {
    for (const auto& shape : kShapes) {
        SCOPED_TRACE(shape.label);
        TaskPool pool(options(shape));
        constexpr int kPosters = 6, kEach = 2000;
        std::vector<std::atomic<int>> runs(kPosters * kEach);
        Counter done;
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i) {
                    pool.post([&, k = p * kEach + i] {
                        runs[k].fetch_add(1);
                        done.add();
                    });
                    // Pauses between some posts let threads fall asleep and be woken again.
                    if (i % 97 == 0) std::this_thread::yield();
                }
            });
        }
        for (auto& t : posters) t.join();
        ASSERT_TRUE(done.wait_for_at_least(kPosters * kEach, 60s)) << done.value();
        for (std::size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), 1) << k;
    }
}

TEST(TaskPool, OneThreadKeepsThePostingOrder) {
    TaskPool pool({1, 100us, 1, "test-pool"});
    std::vector<int> seen;  // touched by the pool's one thread only
    std::promise<void> finished;
    for (int i = 0; i < 500; ++i) pool.post([&seen, i] { seen.push_back(i); });
    pool.post([&] { finished.set_value(); });
    ASSERT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
}

// Each task waits until all have started, so the pool must run as many at once as it has
// threads: a post that left a sleeping thread asleep while the awake ones were busy would stall.
TEST(TaskPool, AllThreadsRunAtOnceWhenTheWorkNeedsThem) {
    for (const auto& shape : kShapes) {
        SCOPED_TRACE(shape.label);
        TaskPool pool(options(shape));
        for (int round = 0; round < 20; ++round) {
            Counter started;
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            Counter finished;
            for (unsigned i = 0; i < shape.threads; ++i) {
                pool.post([&, released] {
                    started.add();
                    released.wait();
                    finished.add();
                });
            }
            bool all = started.wait_for_at_least(static_cast<int>(shape.threads), 60s);
            release.set_value();
            ASSERT_TRUE(all) << "round " << round << ": " << started.value() << " of " << shape.threads;
            ASSERT_TRUE(finished.wait_for_at_least(static_cast<int>(shape.threads), 60s));
        }
    }
}

// A call at a time goes to the thread that slept last, whose caches still hold the work, rather
// than going round every thread of the pool.
TEST(TaskPool, ACallAtATimeWakesTheThreadThatSleptLast) {
    TaskPool pool({4, 0us, 0, "test-pool"});
    const auto all_asleep = [&] {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (pool.sleeping() == pool.threads()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    std::mutex m;
    std::vector<std::thread::id> ran;
    for (int call = 0; call < 12; ++call) {
        ASSERT_TRUE(all_asleep()) << "call " << call;
        Counter done;
        pool.post([&] {
            {
                std::lock_guard lock(m);
                ran.push_back(std::this_thread::get_id());
            }
            done.add();
        });
        ASSERT_TRUE(done.wait_for_at_least(1, 60s));
    }
    std::lock_guard lock(m);
    for (std::size_t i = 1; i < ran.size(); ++i) EXPECT_EQ(ran[i], ran[0]) << "call " << i;
}

// Whether the queued tasks run depends on when the stop is seen; the running one always ends.
TEST(TaskPool, DestructionWaitsForTheRunningTask) {
    std::atomic<int> ran{0};
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future();
    std::thread destroyer;
    {
        auto pool = std::make_unique<TaskPool>(TaskPool::Options{1, 0us, 0, "test-pool"});
        pool->post([&] {
            entered.set_value();
            released.wait();
            ++ran;
        });
        for (int i = 0; i < 10; ++i) pool->post([&] { ran += 100; });
        ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
        destroyer = std::thread([p = std::move(pool)]() mutable { p.reset(); });
    }
    release.set_value();
    destroyer.join();
    EXPECT_EQ(ran.load() % 100, 1);
}

// A task that throws is caught by the pool: its one thread goes on with the next task, and a task
// may own a move-only value.
TEST(TaskPool, ATaskThatThrowsDoesNotStopThePool) {
    TaskPool pool({1, 0us, 0, "test-pool"});
    std::promise<int> done;
    auto result = done.get_future();
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([] { throw 7; });
    auto owned = std::make_unique<int>(5);
    pool.post([owned = std::move(owned), &done]() mutable { done.set_value(*owned); });
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 5);
}
