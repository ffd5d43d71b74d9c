// The desktop's colour scheme from the desktop portal's settings
// (org.freedesktop.portal.Settings, namespace "org.freedesktop.appearance", key "color-scheme"):
// read once at start (ReadOne where the portal has it, else Read, whose answer is wrapped in one
// variant more) and followed through SettingChanged. Without a portal nothing is reported.
//
// Main thread: the watch is started there and reports on the main context; the D-Bus calls are
// asynchronous and never block the loop.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvanta::portal_settings {

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
enum class ColourScheme : uint8_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// The scheme in a portal value: a uint32 inside any number (at most a few) of variants; nullopt
// for another type or an unknown number.
std::optional<ColourScheme> colour_scheme_from(GVariant* value);

class ColourSchemeWatch {
public:
    ~ColourSchemeWatch();
    ColourSchemeWatch(const ColourSchemeWatch&) = delete;
    ColourSchemeWatch& operator=(const ColourSchemeWatch&) = delete;

    struct State;

private:
    friend std::unique_ptr<ColourSchemeWatch> watch_colour_scheme(std::function<void(ColourScheme)>);
    explicit ColourSchemeWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Starts the watch on the session bus; `on_scheme` runs on the main thread with the value read at
// start and with every change. Stops when the handle is destroyed.
std::unique_ptr<ColourSchemeWatch> watch_colour_scheme(std::function<void(ColourScheme)> on_scheme);

}  // namespace corvanta::portal_settings
