// A window layer that holds windows as records and logs every operation as "<op> <label>".
// Each operation that a test needs to fail can be given an error text; `loop_ended` makes every
// operation fail as it does once the main loop has ended (setters cannot send, getters receive
// nothing).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/windows.hpp"

namespace corvanta::test_support {

// Operations look up or change records in a map keyed by label, and the test reads the public
// fields to see the outcome. One non-recursive mutex guards them: set_visible() and log_call()
// take it themselves, so an override that forwards to them must not hold it, while send_error()
// relies on its caller holding it.
class FakeWindows : public Windows {
public:
    struct Window {
        WindowConfig config;
        bool visible = true;
        bool fullscreen = false;
        bool on_top = false;
        PhysicalPosition position;
        PhysicalSize size;
    };

    // Puts a window in place without logging a call.
    void add(const std::string& label, PhysicalPosition position, PhysicalSize size) {
        // Unlike create(), this replaces a window that already has the label, and the new record
        // starts out visible.
        std::lock_guard lock(mutex);
        Window w;
        w.config.label = label;
        w.position = position;
        w.size = size;
        windows[label] = w;
    }

    Expected<void> create(const WindowConfig& c) override {
        std::lock_guard lock(mutex);
        // Logged before the checks, so a failed attempt still shows up in calls. The ended loop is
        // reported first, then the test's error text, then a duplicate label.
        calls.push_back("create " + c.label);
        if (auto e = send_error(fail_create)) return *e;
        if (windows.count(c.label)) return err("a window with label `" + c.label + "` already exists");
        Window w;
        w.config = c;
        w.visible = c.visible;
        // A window configured without coordinates lands at 0,0, and fractions are dropped by the
        // casts.
        w.position = {static_cast<int32_t>(c.x.value_or(0)), static_cast<int32_t>(c.y.value_or(0))};
        w.size = {static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height)};
        windows.emplace(c.label, w);
        return {};
    }
    // Neither logged nor affected by loop_ended.
    bool exists(std::string_view label) override {
        std::lock_guard lock(mutex);
        return windows.find(label) != windows.end();
    }
    Expected<void> show(std::string_view label) override { return set_visible(label, true, fail_show); }
    Expected<void> hide(std::string_view label) override { return set_visible(label, false, fail_hide); }
    Expected<void> minimize(std::string_view label) override { return log_call("minimize", label); }
    Expected<void> maximize(std::string_view label) override { return log_call("maximize", label); }
    Expected<void> set_fullscreen(std::string_view label, bool on) override {
        // Changes the flag shared by all windows, not the fullscreen field of the window's record,
        // and an unknown label is accepted.
        return log_call("fullscreen", label, &fullscreen, on);
    }
    Expected<bool> is_fullscreen(std::string_view) override {
        std::lock_guard lock(mutex);
        // The label is ignored: the answer is the shared flag, whichever window last set it.
        if (loop_ended) return err(std::string(kReceiveFailed));
        return fullscreen;
    }
    Expected<bool> toggle_fullscreen(std::string_view label) override {
        std::lock_guard lock(mutex);
        // Checked before logging, so a toggle after the loop has ended leaves no entry and no
        // change.
        if (loop_ended) return err(std::string(kSendFailed));
        calls.push_back("toggle " + std::string(label));
        fullscreen = !fullscreen;
        // Returns the state after the flip: true for the first toggle from the initial false.
        return fullscreen;
    }
    Expected<void> set_always_on_top(std::string_view label, bool on) override {
        return log_call("on_top", label, &on_top, on);
    }
    Expected<PhysicalPosition> outer_position(std::string_view label) override {
        std::lock_guard lock(mutex);
        // This getter logs its call, even one that goes on to fail; outer_size() does not log.
        calls.push_back("get_position " + std::string(label));
        if (loop_ended) return err(std::string(kReceiveFailed));
        if (!fail_get_position.empty()) return err(fail_get_position);
        auto it = windows.find(label);
        if (it == windows.end()) return err("window not found");
        return it->second.position;
    }
    Expected<PhysicalSize> outer_size(std::string_view label) override {
        std::lock_guard lock(mutex);
        if (loop_ended) return err(std::string(kReceiveFailed));
        auto it = windows.find(label);
        if (it == windows.end()) return err("window not found");
        return it->second.size;
    }
    Expected<void> set_position(std::string_view label, PhysicalPosition pos) override {
        std::lock_guard lock(mutex);
        calls.push_back("set_position " + std::string(label));
        // On any failure the stored position stays as it was, though the attempt has been logged.
        if (auto e = send_error(fail_set_position)) return *e;
        auto it = windows.find(label);
        if (it == windows.end()) return err("window not found");
        it->second.position = pos;
        return {};
    }
    // Succeeds with an empty list, so code under test sees no monitors, even when loop_ended is
    // set.
    Expected<std::vector<MonitorInfo>> monitors() override { return std::vector<MonitorInfo>{}; }

    // Public so that a test can hold it while reading the fields below if other threads are still
    // calling in.
    std::mutex mutex;
    // The transparent comparison allows lookups by string_view without building a string.
    std::map<std::string, Window, std::less<>> windows;
    std::vector<std::string> calls;
    // The last full-screen and always-on-top states asked for, of any window.
    bool fullscreen = false;
    bool on_top = false;
    bool loop_ended = false;
    // An empty text means the operation is not made to fail.
    std::string fail_create, fail_show, fail_hide, fail_get_position, fail_set_position;

private:
    // The failure of a setter, with the lock held: the loop has ended, or the test's error text.
    std::optional<Error> send_error(const std::string& failure) const {
        // The ended loop takes precedence over the test's own error text.
        if (loop_ended) return err(std::string(kSendFailed));
        if (!failure.empty()) return err(failure);
        return std::nullopt;
    }
    Expected<void> set_visible(std::string_view label, bool on, const std::string& failure) {
        std::lock_guard lock(mutex);
        // Logged first, so a show or hide that fails, for instance on an unknown label, is still
        // visible in calls.
        calls.push_back(std::string(on ? "show " : "hide ") + std::string(label));
        if (auto e = send_error(failure)) return *e;
        auto it = windows.find(label);
        if (it == windows.end()) return err("window not found");
        it->second.visible = on;
        return {};
    }
    // Logs a setter's call; `flag`, when given, takes the state asked for.
    Expected<void> log_call(std::string_view op, std::string_view label, bool* flag = nullptr, bool on = false) {
        std::lock_guard lock(mutex);
        // The reverse order of set_visible(): after the loop has ended, nothing is logged and the
        // flag keeps its value. The label is never looked up, so windows need not exist.
        if (loop_ended) return err(std::string(kSendFailed));
        calls.push_back(std::string(op) + " " + std::string(label));
        if (flag) *flag = on;
        return {};
    }
};

}  // namespace corvanta::test_support
