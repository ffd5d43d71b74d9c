// Test fixture of the meeting, screenshot and screen-recording modules: a real App with a
// recording event sink, a fake window layer and a settable clock; commands are called through
// their table entries as the dispatcher would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/meeting.hpp"
#include "commands/screen_recording.hpp"
#include "commands/screenshot.hpp"
#include "shell/core/app.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"

namespace meeting_test {

using namespace corvanta;

struct RecordingSink : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    void post(std::string event, std::string payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::move(event), std::move(payload));
    }
};

// A window layer holding windows as records; each operation can be made to fail.
struct FakeWindows : Windows {
    struct Window {
        WindowConfig config;
        bool visible = true;
        PhysicalPosition position;
    };
    std::mutex mutex;
    std::map<std::string, Window, std::less<>> windows;
    std::vector<std::string> calls;
    std::string fail_create, fail_show, fail_hide, fail_get_position, fail_set_position;

    Expected<void> create(const WindowConfig& c) override {
        std::lock_guard lock(mutex);
        calls.push_back("create " + c.label);
        if (!fail_create.empty()) return err(fail_create);
        if (windows.count(c.label)) return err("a window with label `" + c.label + "` already exists");
        Window w;
        w.config = c;
        w.visible = c.visible;
        w.position = {static_cast<int32_t>(c.x.value_or(0)), static_cast<int32_t>(c.y.value_or(0))};
        windows.emplace(c.label, w);
        return {};
    }
    bool exists(std::string_view label) override {
        std::lock_guard lock(mutex);
        return windows.find(label) != windows.end();
    }
    Expected<void> set_visible(std::string_view label, bool on, const std::string& failure) {
        std::lock_guard lock(mutex);
        calls.push_back(std::string(on ? "show " : "hide ") + std::string(label));
        if (!failure.empty()) return err(failure);
        auto it = windows.find(label);
        if (it == windows.end()) return err("window not found");
        it->second.visible = on;
        return {};
    }
    Expected<void> show(std::string_view label) override { return set_visible(label, true, fail_show); }
    Expected<void> hide(std::string_view label) override { return set_visible(label, false, fail_hide); }
    Expected<void> minimize(std::string_view) override { return {}; }
    Expected<void> maximize(std::string_view) override { return {}; }
    Expected<void> set_fullscreen(std::string_view, bool) override { return {}; }
    Expected<bool> is_fullscreen(std::string_view) override { return false; }
    Expected<bool> toggle_fullscreen(std::string_view) override { return false; }
    Expected<void> set_always_on_top(std::string_view, bool) override { return {}; }
    Expected<PhysicalPosition> outer_position(std::string_view label) override {
        std::lock_guard lock(mutex);
        calls.push_back("get_position " + std::string(label));
        if (!fail_get_position.empty()) return err(fail_get_position);
        auto it = windows.find(label);
        if (it == windows.end()) return err("window not found");
        return it->second.position;
    }
    Expected<PhysicalSize> outer_size(std::string_view) override { return PhysicalSize{320, 180}; }
    Expected<void> set_position(std::string_view label, PhysicalPosition pos) override {
        std::lock_guard lock(mutex);
        calls.push_back("set_position " + std::string(label));
        if (!fail_set_position.empty()) return err(fail_set_position);
        auto it = windows.find(label);
        if (it == windows.end()) return err("window not found");
        it->second.position = pos;
        return {};
    }
    Expected<std::vector<MonitorInfo>> monitors() override { return std::vector<MonitorInfo>{}; }
};

class MeetingFixture : public ::testing::Test {
protected:
    MeetingFixture() {
        app_ = std::make_unique<App>(std::make_shared<AppConfig>());
        app_->set_event_sink(sink_);
        app_->set_windows(windows_);
        app_->manage(state_);
    }

    // Calls a command of the three modules with a JSON payload; the printed lines are kept in
    // printed_.
    Expected<Json> call(const std::string& name, const std::string& payload = "{}") {
        for (auto table : {meeting_commands(), screenshot_commands(), screen_recording_commands()}) {
            for (const auto& e : table) {
                if (e.name != name) continue;
                Invocation inv;
                inv.command = name;
                auto parsed = parse_json_keep_duplicates(payload);
                EXPECT_TRUE(parsed) << payload;
                inv.payload.body = *parsed;
                inv.window_label = "main";
                inv.app = app_.get();
                ::testing::internal::CaptureStdout();
                auto result = e.body(inv);
                printed_ = ::testing::internal::GetCapturedStdout();
                return result;
            }
        }
        ADD_FAILURE() << "no command " << name;
        return err("no such command");
    }

    std::string status() { return meeting_record_json(state_->snapshot()).dump(); }

    int64_t clock_seconds_ = 1'700'000'000;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<FakeWindows> windows_ = std::make_shared<FakeWindows>();
    std::shared_ptr<MeetingState> state_ = std::make_shared<MeetingState>(
        [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock_seconds_)); });
    std::unique_ptr<App> app_;
    std::string printed_;
};

}  // namespace meeting_test
