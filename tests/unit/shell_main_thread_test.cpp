// Main-thread calls of the GTK shell over the GLib main context (no display needed): order,
// inline calls on the main thread, closures queued during a dispatch run in it, a post wakes a loop
// that sleeps in its poll, and what callers see after the loop has ended.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/core/app.hpp"
#include "shell/gtk/main_thread.hpp"

namespace corvanta::gtk {
namespace {

using namespace std::chrono_literals;

// Runs the default main context until `done` or the time is up.
void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
}

TEST(GtkMainThread, RunsPostsInOrderOnTheMainThread) {
    auto main = std::make_shared<GtkMainThread>();
    App app(std::make_shared<AppConfig>());
    app.set_main_thread(main);
    EXPECT_TRUE(main->is_main_thread());

    std::vector<int> seen;  // touched on the main thread only
    std::atomic<int> wrong_thread{0};
    std::thread a([&] {
        EXPECT_FALSE(main->is_main_thread());
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(app.run_on_main_thread([&, i] {
                if (!main->is_main_thread()) ++wrong_thread;
                seen.push_back(i);
            }).ok());
    });
    std::thread b([&] {
        for (int i = 1000; i < 1200; ++i) ASSERT_TRUE(app.run_on_main_thread([&, i] { seen.push_back(i); }).ok());
    });
    a.join();
    b.join();
    pump_until([&] { return seen.size() == 400; });
    ASSERT_EQ(seen.size(), 400u);
    EXPECT_EQ(wrong_thread.load(), 0);
    // Each thread's calls keep their order.
    int last_a = -1, last_b = 999;
    for (int v : seen) {
        int& last = v < 1000 ? last_a : last_b;
        EXPECT_EQ(v, last + 1);
        last = v;
    }
    // On the main thread a call runs at once.
    bool ran = false;
    ASSERT_TRUE(app.run_on_main_thread([&] { ran = true; }).ok());
    EXPECT_TRUE(ran);
    main->shut_down();
}

TEST(GtkMainThread, GetterAnswersThroughTheLoop) {
    auto main = std::make_shared<GtkMainThread>();
    App app(std::make_shared<AppConfig>());
    app.set_main_thread(main);
    auto answer = std::async(std::launch::async, [&] {
        return app.call_on_main_thread<int>(std::function<int()>([] { return 42; }));
    });
    pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; });
    auto value = answer.get();
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(*value, 42);
    main->shut_down();
}

TEST(GtkMainThread, ClosuresQueuedDuringADispatchRunInIt) {
    auto main = std::make_shared<GtkMainThread>();
    std::vector<int> seen;
    ASSERT_TRUE(main->post([&] {
        seen.push_back(1);
        (void)main->post([&] {
            seen.push_back(2);
            (void)main->post([&] { seen.push_back(3); });
        });
    }));
    // One iteration that does not block: the whole chain runs in its one dispatch.
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    main->shut_down();
}

// The loop blocks in its poll; a post from another thread must wake it, with or without the hint
// that an answer is coming (which keeps the loop awake for a moment first). A lost wake-up would
// leave the loop asleep until the watchdog source fires.
TEST(GtkMainThread, APostFromAnotherThreadWakesTheSleepingLoop) {
    auto main = std::make_shared<GtkMainThread>();
    struct Case {
        const char* label;
        bool hint;
    } cases[] = {{"no hint", false}, {"answer expected", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (int round = 0; round < 300; ++round) {
            std::atomic<bool> ran{false};
            bool watchdog = false;
            guint timer = g_timeout_add_seconds(30, [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            }, &watchdog);
            if (c.hint) main->expect_post();
            std::thread poster([&] { ASSERT_TRUE(main->post([&] { ran = true; })); });
            while (!ran && !watchdog) g_main_context_iteration(nullptr, TRUE);
            poster.join();
            if (!watchdog) g_source_remove(timer);
            ASSERT_FALSE(watchdog) << "round " << round;
        }
    }
    main->shut_down();
}
// Passes everything to the real main thread and says when the first post was queued.
class PostWatch final : public MainThread {
public:
    explicit PostWatch(std::shared_ptr<MainThread> inner) : inner_(std::move(inner)) {}
    bool is_main_thread() const override { return inner_->is_main_thread(); }
    bool post(std::function<void()> fn) override {
        bool ok = inner_->post(std::move(fn));
        if (!told_.exchange(true)) queued_.set_value();
        return ok;
    }
    std::future<void> queued() { return queued_.get_future(); }

private:
    std::shared_ptr<MainThread> inner_;
    std::promise<void> queued_;
    std::atomic<bool> told_{false};
};

TEST(GtkMainThread, AfterTheLoopCallsFailWithTheWindowLayerTexts) {
    auto main = std::make_shared<GtkMainThread>();
    auto watch = std::make_shared<PostWatch>(main);
    App app(std::make_shared<AppConfig>());
    app.set_main_thread(watch);

    // A getter queued while the loop runs, but never served: the loop ends first.
    auto queued = watch->queued();
    auto pending = std::async(std::launch::async, [&] {
        return app.call_on_main_thread<int>(std::function<int()>([] { return 1; }));
    });
    ASSERT_EQ(queued.wait_for(30s), std::future_status::ready);
    main->shut_down();
    auto dropped = pending.get();
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error(), kReceiveFailed);

    // New calls from other threads cannot be queued any more.
    auto later = std::async(std::launch::async, [&] { return app.run_on_main_thread([] {}); }).get();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), kSendFailed);
    auto getter = std::async(std::launch::async, [&] {
        return app.call_on_main_thread<int>(std::function<int()>([] { return 1; }));
    }).get();
    ASSERT_FALSE(getter.ok());
    EXPECT_EQ(getter.error(), kSendFailed);
    // Nothing queued before the end runs afterwards.
    bool ran = false;
    EXPECT_FALSE(main->post([&] { ran = true; }));
    pump_until([] { return false; }, 100ms);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvanta::gtk
