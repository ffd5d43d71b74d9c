// Window commands: each acts on the window that contains the calling webview. The operations
// run on the main thread; setters resolve once queued, getters wait for the answer.
#include "commands/window.hpp"

#include <array>

#include "shell/core/args.hpp"

namespace corvanta {

namespace {

Expected<Json> resolved_true(Expected<void> done) {
    if (!done) return std::move(done).take_error();
    return Json(true);
}

Expected<Json> minimize_window(Invocation& inv) {
    return resolved_true(inv.app->windows().minimize(inv.window_label));
}

Expected<Json> maximize_window(Invocation& inv) {
    return resolved_true(inv.app->windows().maximize(inv.window_label));
}

Expected<Json> toggle_fullscreen(Invocation& inv) {
    // One main-thread step reads the requested state and sets its negation, so two quick
    // calls never both report true.
    CV_TRY(now_fullscreen, inv.app->windows().toggle_fullscreen(inv.window_label));
    return Json(now_fullscreen);
}

Expected<Json> set_always_on_top(Invocation& inv) {
    CV_TRY(on_top, arg<bool>(inv, "alwaysOnTop"));
    return resolved_true(inv.app->windows().set_always_on_top(inv.window_label, on_top));
}

Expected<Json> get_window_bounds(Invocation& inv) {
    CV_TRY(position, inv.app->windows().outer_position(inv.window_label));
    CV_TRY(size, inv.app->windows().outer_size(inv.window_label));
    Json bounds = Json::object();
    bounds["x"] = position.x;
    bounds["y"] = position.y;
    bounds["width"] = size.width;
    bounds["height"] = size.height;
    return bounds;
}

constexpr std::array kCommands{
    CommandEntry{"minimize_window", &minimize_window},
    CommandEntry{"maximize_window", &maximize_window},
    CommandEntry{"toggle_fullscreen", &toggle_fullscreen, Pool::Blocking},
    CommandEntry{"set_always_on_top", &set_always_on_top},
    CommandEntry{"get_window_bounds", &get_window_bounds, Pool::Blocking},
};

}  // namespace

std::span<const CommandEntry> window_commands() { return kCommands; }

}  // namespace corvanta
