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
#include "tests/support/command_call.hpp"
#include "tests/support/fake_windows.hpp"
#include "tests/support/recording_sink.hpp"

namespace meeting_test {

using namespace corvanta;

using test_support::FakeWindows;
using test_support::RecordingSink;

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
            if (!test_support::find_command(table, name)) continue;
            auto parsed = parse_json_keep_duplicates(payload);
            EXPECT_TRUE(parsed) << payload;
            ::testing::internal::CaptureStdout();
            auto result = test_support::call_command(table, app_.get(), name, *parsed);
            printed_ = ::testing::internal::GetCapturedStdout();
            return result;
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
