// Commands of the meeting module: the meeting state and its recording flags, the meeting
// overlay window, the placeholder insight commands and the meeting's own screen capture.
//
// Threads: every command runs on the async runtime; the overlay commands hand their window
// operations to the main thread through App::windows() and take the MeetingState mutex only
// after that operation returned, never across it (so the main thread never waits on it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "shell/core/invocation.hpp"
#include "util/json.hpp"

namespace corvanta {

struct OverlayPosition {
    int32_t x = 100;
    int32_t y = 100;
    uint32_t width = 300;
    uint32_t height = 200;
};

// The fields of the meeting record, in the order of the `get_meeting_status` keys.
struct MeetingRecord {
    bool is_recording = false;
    bool is_paused = false;
    std::optional<uint64_t> start_time;  // seconds since the Unix epoch
    uint64_t duration = 0;               // seconds
    bool meeting_mode = false;
    bool on_meetings_tab = false;
    bool overlay_visible = false;
    OverlayPosition overlay_position;
};

Json meeting_record_json(const MeetingRecord& record);

// The one meeting record of the process, guarded by one mutex. No other lock is ever taken
// while it is held.
class MeetingState {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    MeetingState() = default;
    // Tests pass a clock of their own.
    explicit MeetingState(Clock clock) : clock_(std::move(clock)) {}

    MeetingRecord snapshot() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

    // Runs `fn(record)` under the mutex and returns its result.
    template <class F>
    auto update(F&& fn) {
        std::lock_guard lock(mutex_);
        return fn(record_);
    }

    // The wall clock in whole seconds since the Unix epoch; 0 for a clock before the epoch.
    uint64_t now_seconds() const;

private:
    mutable std::mutex mutex_;
    MeetingRecord record_;
    Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

// Where the overlay goes: the first screen's right edge minus 370 and 80 below its top, in
// logical pixels; 1920 wide at the origin when no screen is known.
struct ScreenGeometry {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
};
OverlayPosition overlay_placement(std::optional<ScreenGeometry> first_screen);

std::span<const CommandEntry> meeting_commands();

}  // namespace corvanta
