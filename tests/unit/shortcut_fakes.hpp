// Fakes for the shortcut tests: one journal that records events, tones, recorder and
// push-to-talk calls in the order they happen; a log capture; a global-shortcut service that
// serves requests and presses on one thread of its own, like the real one.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/global_shortcuts.hpp"
#include "shell/core/app.hpp"
#include "shell/core/log.hpp"
#include "util/json.hpp"

namespace shortcut_test {

using namespace corvanta;
namespace gs = corvanta::global_shortcut;

struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
    void add(std::string e) {
        {
            std::lock_guard lock(mutex);
            entries.push_back(std::move(e));
        }
        changed.notify_all();
    }
    // Waits (bounded) until the entries not taken yet satisfy `done`; true when they do.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done(entries); });
    }
    bool wait_for_count(size_t n) {
        return wait_until([n](const std::vector<std::string>& e) { return e.size() >= n; });
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(entries, {});
    }
};

// Events as "event <name> <payload>".
struct JournalSink : EventSink {
    explicit JournalSink(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    void post(std::string event, std::string payload) override { journal->add("event " + event + " " + payload); }
    std::shared_ptr<Journal> journal;
};

// True when another thread cannot take `m` right now (it is held by someone).
inline bool held(std::mutex& m) {
    bool free = false;
    std::thread([&] {
        if (m.try_lock()) {
            free = true;
            m.unlock();
        }
    }).join();
    return !free;
}

struct FakeEffects : ShortcutEffects {
    std::shared_ptr<Journal> journal;
    ShortcutState* state = nullptr;  // to check that the registry lock is held where it must be
    bool has_tones = true;
    std::optional<std::string> start_error;
    std::optional<std::string> stop_error;
    std::string stop_path = "/tmp/corvanta_recording_1.wav";
    std::mutex recorder_mutex;
    bool locks_ok = true;  // both locks were held during every recorder and push-to-talk call

    explicit FakeEffects(std::shared_ptr<Journal> j) : journal(std::move(j)) {}

    void check_locks(bool recorder_too) {
        if (state && !held(state->mutex)) locks_ok = false;
        if (recorder_too && !held(recorder_mutex)) locks_ok = false;
    }
    bool beep(App&, BeepKind kind) override {
        if (!has_tones) return false;
        journal->add(kind == BeepKind::Start ? "tone start" : kind == BeepKind::Release ? "tone release" : "tone completion");
        return true;
    }
    std::mutex& recorder_lock() override { return recorder_mutex; }
    Expected<void> start_recorder(App& app) override {
        check_locks(true);
        journal->add("recorder start");
        if (start_error) return err(*start_error);
        (void)app.emit("recording-started", Json::object());
        return {};
    }
    Expected<std::string> stop_recorder(App& app) override {
        check_locks(true);
        journal->add("recorder stop");
        if (stop_error) return err(*stop_error);
        (void)app.emit("recording-stopped", Json(stop_path));
        return stop_path;
    }
    void stop_vad(App&) override {
        check_locks(false);
        journal->add("vad stop");
    }
};

struct LogRecord {
    std::string level;
    std::string target;
    std::string message;
};

// Installs a logger without outputs that keeps every record of the shortcut module.
class LogCapture {
public:
    LogCapture() {
        log::LoggerOptions options;
        options.to_stdout = false;
        options.on_record = [this](const std::string& line, log::Level level) {
            // [date][time][target][LEVEL] message
            size_t t0 = line.find('[', line.find(']', line.find(']') + 1));
            size_t t1 = line.find("][", t0);
            size_t m = line.find("] ", t1 + 2);
            std::lock_guard lock(mutex_);
            records_.push_back(LogRecord{std::string(log::level_word(level)), line.substr(t0 + 1, t1 - t0 - 1),
                                         line.substr(m + 2)});
        };
        log::install(std::make_shared<log::Logger>(std::move(options)));
    }
    ~LogCapture() { log::install(nullptr); }

    // "LEVEL message" of the records with the given target, and clears them all.
    std::vector<std::string> take(std::string_view target = "corvanta::commands::global_shortcuts") {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.target == target) out.push_back(r.level + " " + r.message);
        records_.clear();
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// A service that keeps its own table of combinations and runs every request and every injected
// press on one thread, as the X11 service does. Failures can be scripted per call.
class FakeService : public gs::Service {
public:
    FakeService() : thread_([this] { loop(); }) {}
    ~FakeService() override {
        post([this] { stop_ = true; });
        thread_.join();
    }

    Expected<void> register_shortcut(const std::string& text, gs::Handler handler) override {
        return call<Expected<void>>([&]() -> Expected<void> {
            calls.push_back("register " + text);
            if (!register_failures.empty()) {
                auto e = register_failures.front();
                register_failures.pop_front();
                return err(e);
            }
            CV_TRY(a, gs::parse_accelerator(text));
            if (find(a)) return err("shortcut " + text + " is already registered");
            held_.push_back({a, std::make_shared<gs::Handler>(std::move(handler))});
            return {};
        });
    }
    Expected<void> unregister_shortcut(const std::string& text) override {
        return call<Expected<void>>([&]() -> Expected<void> {
            calls.push_back("unregister " + text);
            if (!unregister_failures.empty()) {
                auto e = unregister_failures.front();
                unregister_failures.pop_front();
                return err(e);
            }
            CV_TRY(a, gs::parse_accelerator(text));
            if (!find(a)) return err("shortcut " + text + " is not registered");
            std::erase_if(held_, [&](const auto& h) { return h.first == a; });
            return {};
        });
    }
    bool is_registered(const std::string& text) override {
        return call<bool>([&] {
            auto a = gs::parse_accelerator(text);
            return a && find(*a) != nullptr;
        });
    }

    // Presses and releases the combination on the service thread; false when nothing holds it.
    bool press(const std::string& text, bool with_release = true) {
        return call<bool>([&] {
            auto a = gs::parse_accelerator(text);
            auto* h = a ? find(*a) : nullptr;
            if (!h) return false;
            auto handler = *h;
            (*handler)(gs::to_text(*a), gs::KeyState::Pressed);
            if (with_release) (*handler)(gs::to_text(*a), gs::KeyState::Released);
            return true;
        });
    }
    // Queues a press without waiting for it.
    void press_async(const std::string& text) {
        post([this, text] {
            auto a = gs::parse_accelerator(text);
            if (auto* h = a ? find(*a) : nullptr) {
                auto handler = *h;
                (*handler)(gs::to_text(*a), gs::KeyState::Pressed);
            }
        });
    }
    size_t held_count() {
        return call<size_t>([&] { return held_.size(); });
    }

    // Touched on the service thread only (set them before the calls).
    std::vector<std::string> calls;
    std::deque<std::string> register_failures;
    std::deque<std::string> unregister_failures;

private:
    std::shared_ptr<gs::Handler>* find(const gs::Accelerator& a) {
        for (auto& h : held_)
            if (h.first == a) return &h.second;
        return nullptr;
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }
    template <class R>
    R call(std::function<R()> fn) {
        if (std::this_thread::get_id() == thread_.get_id()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future.get();
    }
    void loop() {
        while (!stop_) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
        }
    }

    std::vector<std::pair<gs::Accelerator, std::shared_ptr<gs::Handler>>> held_;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread thread_;
};

}  // namespace shortcut_test
