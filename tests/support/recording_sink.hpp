// An event sink that records every emitted event in order, from any thread, and lets a test wait
// for events to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/app.hpp"
#include "util/json.hpp"

namespace corvanta::test_support {

struct RecordedEvent {
    std::string name;
    std::string payload_json;
    Json payload() const { return Json::parse(payload_json); }
    bool operator==(const RecordedEvent&) const = default;
};

class RecordingSink : public EventSink {
public:
    void post(std::string event, std::string payload_json) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(event), std::move(payload_json)});
        }
        cv_.notify_all();
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<RecordedEvent> named(const std::string& name) const {
        std::vector<RecordedEvent> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : events()) out.push_back(e.name);
        return out;
    }
    // The parsed payloads of the events of one name.
    std::vector<Json> payloads(const std::string& name) const {
        std::vector<Json> out;
        for (auto& e : named(name)) out.push_back(e.payload());
        return out;
    }
    // Every payload text, joined: for checks that something appears in no event at all.
    std::string raw() const {
        std::string out;
        for (auto& e : events()) out += e.payload_json;
        return out;
    }

    // Waits until `count` events of that name were recorded.
    bool wait_for(const std::string& name, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (auto& e : events_) n += e.name == name;
            return n >= count;
        });
    }
    // Waits until `count` events of any name were recorded.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

}  // namespace corvanta::test_support
