// Window operations the commands need, without GTK in sight. The GTK shell implements this
// interface; unit tests use a fake. Every call may come from any thread: implementations carry
// the operation out on the main thread (setters return once queued, getters wait).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/config.hpp"
#include "util/expected.hpp"

namespace corvanta {

// Texts of the window layer, passed on unchanged by the commands.
inline constexpr std::string_view kSendFailed = "failed to send message to the webview";
inline constexpr std::string_view kReceiveFailed = "failed to receive message from webview";

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct MonitorInfo {
    std::string name;
    // Logical geometry (GDK coordinates) and the scale factor.
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t scale = 1;
};

class Windows {
public:
    virtual ~Windows() = default;

    // Creates a window from `config`; fails when the label is taken.
    virtual Expected<void> create(const WindowConfig& config) = 0;
    virtual bool exists(std::string_view label) = 0;

    virtual Expected<void> show(std::string_view label) = 0;
    virtual Expected<void> hide(std::string_view label) = 0;
    virtual Expected<void> minimize(std::string_view label) = 0;
    virtual Expected<void> maximize(std::string_view label) = 0;
    virtual Expected<void> set_fullscreen(std::string_view label, bool on) = 0;
    virtual Expected<bool> is_fullscreen(std::string_view label) = 0;
    // Reads the requested full-screen state and sets its negation in one main-thread step.
    virtual Expected<bool> toggle_fullscreen(std::string_view label) = 0;
    virtual Expected<void> set_always_on_top(std::string_view label, bool on) = 0;
    virtual Expected<PhysicalPosition> outer_position(std::string_view label) = 0;
    virtual Expected<PhysicalSize> outer_size(std::string_view label) = 0;
    // Moves the window's outer top-left corner to a physical position.
    virtual Expected<void> set_position(std::string_view label, PhysicalPosition pos) = 0;
    virtual Expected<std::vector<MonitorInfo>> monitors() = 0;
};

}  // namespace corvanta
