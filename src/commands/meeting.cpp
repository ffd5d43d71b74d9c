#include "commands/meeting.hpp"

#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "capture/capture.hpp"
#include "capture/png.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kOverlayLabel = "meeting-overlay";
constexpr int32_t kStep = 10;
// Measured from the screen's right edge to the overlay's left edge, so it includes the overlay's
// own width: 370 less 320 leaves a gap of 50. Changing kOverlayWidth alone changes that gap.
constexpr int32_t kRightMargin = 370;
constexpr int32_t kTop = 80;
constexpr uint32_t kOverlayWidth = 320;
constexpr uint32_t kOverlayHeight = 180;
constexpr uint32_t kFallbackScreenWidth = 1920;

// Signed 32-bit addition that wraps instead of overflowing.
int32_t add_i32(int32_t a, int32_t b) {
    // Unsigned arithmetic wraps by definition, while signed overflow is undefined behaviour. For
    // example 2147483647 plus 10 gives -2147483639.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

Json success_object() {
    Json out = Json::object();
    out["success"] = true;
    return out;
}

uint64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 gives a negative count, which would turn into a huge number
    // if cast; it becomes 0 instead.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// ---- meeting state and recording ----------------------------------------------------------

Expected<Json> get_meeting_status(Invocation& inv) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    MeetingRecord copy = state->snapshot();
    return meeting_record_json(copy);
}

Expected<Json> start_meeting_recording(Invocation& inv) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    uint64_t now = state->now_seconds();
    return state->update([&](MeetingRecord& r) -> Expected<Json> {
        // Refusing before any write leaves the running recording's start_time untouched.
        if (r.is_recording) return err("Meeting is already being recorded");
        r.is_recording = true;
        r.is_paused = false;
        // Whole seconds from the state's own clock. The value stays in the record after a stop, so
        // it being set does not mean that a recording is running; is_recording tells that.
        r.start_time = now;
        return Json(true);
    });
}

Expected<Json> stop_meeting_recording(Invocation& inv) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    uint64_t now = state->now_seconds();
    return state->update([&](MeetingRecord& r) -> Expected<Json> {
        if (!r.is_recording) return err("No meeting is being recorded");
        r.is_recording = false;
        // Cleared together with is_recording, so a recording stopped while paused does not leave a
        // paused flag behind.
        r.is_paused = false;
        // A clock set back since the start gives 0 rather than a wrapped huge length.
        if (r.start_time) r.duration = now >= *r.start_time ? now - *r.start_time : 0;
        return Json(true);
    });
}

Expected<Json> pause_meeting_recording(Invocation& inv) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    return state->update([&](MeetingRecord& r) -> Expected<Json> {
        if (!r.is_recording) return err("No meeting is being recorded");
        // One command both pauses and resumes, and the reply is the new value: the first call
        // during a recording gives true, the next false. Callers should go by the reply rather
        // than count their calls.
        r.is_paused = !r.is_paused;
        return Json(r.is_paused);
    });
}

struct MeetingToggleRequest {
    bool enabled = false;
    // Absent, true and false are three different requests: absent leaves the recording fields
    // alone, whatever enabled says.
    std::optional<bool> with_recording;
};

}  // namespace

// A specialization has to be declared in the template's own namespace and not in an unnamed one
// nested in it, hence the unnamed namespace is closed before this and opened again after it.
template <>
struct JsonDecode<MeetingToggleRequest> {
    static Expected<MeetingToggleRequest> decode(const Json& j) {
        return decode_record<MeetingToggleRequest>(j, "MeetingToggleRequest",
                                                   field("enabled", &MeetingToggleRequest::enabled),
                                                   field("with_recording", &MeetingToggleRequest::with_recording));
    }
};

namespace {

// Used for the log line only; the JSON reply reports an absent flag as false.
std::string optional_flag_text(std::optional<bool> flag) {
    if (!flag) return "None";
    return *flag ? "Some(true)" : "Some(false)";
}

Expected<Json> meeting_toggle_mode(Invocation& inv) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    CV_TRY(request, arg<MeetingToggleRequest>(inv, "request"));
    uint64_t now = state->now_seconds();
    return state->update([&](MeetingRecord& r) -> Expected<Json> {
        r.meeting_mode = request.enabled;
        // With the flag present, enabled=true and with_recording=true marks a recording as running
        // from now, even if one was already marked. enabled=true with false changes only the mode.
        // enabled=false ends the recording whether the flag is true or false.
        if (request.with_recording) {
            if (request.enabled && *request.with_recording) {
                log::print_line("Starting recording mode with dual-stream audio processing");
                r.is_recording = true;
                r.start_time = now;
            } else if (!request.enabled) {
                log::print_line("Stopping recording mode");
                r.is_recording = false;
            }
        }
        log::print_line(fmt::format("Meeting mode updated: enabled={}, with_recording={}", request.enabled,
                                    optional_flag_text(request.with_recording)));
        Json out = Json::object();
        out["enabled"] = request.enabled;
        out["success"] = true;
        // The reply spells this key in camel case while the request uses with_recording. It echoes
        // the request and not the record's is_recording.
        out["withRecording"] = request.with_recording.value_or(false);
        return out;
    });
}

Expected<Json> meeting_set_mode(Invocation& inv) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    CV_TRY(enabled, arg<bool>(inv, "enabled"));
    state->update([&](MeetingRecord& r) {
        // Only the mode flag changes; a recording in progress goes on, unlike with
        // meeting_toggle_mode, which can start or end one.
        r.meeting_mode = enabled;
        log::print_line(fmt::format("Meeting mode set to: {}", enabled));
    });
    return success_object();
}

Expected<Json> meeting_set_on_tab(Invocation& inv) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    CV_TRY(on_tab, arg<bool>(inv, "onTab"));
    state->update([&](MeetingRecord& r) {
        r.on_meetings_tab = on_tab;
        log::print_line(fmt::format("On meetings tab set to: {}", on_tab));
    });
    return success_object();
}

Expected<Json> meeting_test(Invocation&) {
    // Touches neither the record nor a window, so a reply shows only that a command reaches its
    // handler.
    log::print_line("🧪 TEST IPC: meeting:test handler called successfully!");
    Json out = Json::object();
    out["message"] = "IPC communication working!";
    out["success"] = true;
    return out;
}

// ---- the overlay window ---------------------------------------------------------------------

std::optional<ScreenGeometry> first_screen_geometry() {
    auto screens = capture::list_screens();
    // A failed listing and an empty one look the same to the caller. Both lead overlay_placement
    // to its fallback screen, so creating the overlay does not depend on screen information.
    if (!screens || screens->empty()) return std::nullopt;
    const auto& s = screens->front();
    return ScreenGeometry{s.x, s.y, s.width};
}

WindowConfig overlay_window_config(const OverlayPosition& at) {
    WindowConfig c;
    c.label = std::string(kOverlayLabel);
    c.url = "meeting-overlay.html";
    c.title = "Meeting Overlay";
    // The size comes from the constants that overlay_placement also writes into the position, so
    // the window and the record start with the same width and height.
    c.width = kOverlayWidth;
    c.height = kOverlayHeight;
    c.x = at.x;
    c.y = at.y;
    c.always_on_top = true;
    c.decorations = false;
    c.transparent = true;
    c.resizable = false;
    // The overlay opens visible but does not ask for the keyboard focus, so the user's current
    // window can keep it.
    c.focus = false;
    c.visible = true;
    c.skip_taskbar = true;
    return c;
}

Expected<Json> meeting_create_overlay(Invocation& inv) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    log::print_line("✅ IPC HANDLER: meeting:create-overlay called");
    Windows& windows = inv.app->windows();
    // A repeated call counts as success and leaves the window and the record as they are; in
    // particular, it does not move the overlay back to its first place or show a hidden one.
    if (windows.exists(kOverlayLabel)) {
        log::print_line("⚠️ Overlay window already exists");
        Json out = Json::object();
        out["message"] = "Overlay already exists";
        out["success"] = true;
        return out;
    }
    OverlayPosition at = overlay_placement(first_screen_geometry());
    auto created = windows.create(overlay_window_config(at));
    if (!created) return err("Failed to create overlay window: " + created.error());
    // Reached only after the window exists, so a failed creation does not leave overlay_visible
    // set.
    state->update([&](MeetingRecord& r) {
        r.overlay_visible = true;
        r.overlay_position = at;
    });
    log::print_line("✅ Meeting overlay window created");
    return success_object();
}

enum class Visibility { Shown, Hidden };

Expected<Json> set_overlay_visibility(Invocation& inv, Visibility visibility) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    bool show = visibility == Visibility::Shown;
    if (show) log::print_line("✅ IPC HANDLER: meeting:show-overlay called");
    Windows& windows = inv.app->windows();
    // Hiding keeps the window in existence, which is why a hidden overlay passes this check and
    // can be shown again.
    if (!windows.exists(kOverlayLabel)) return err("Overlay window not found");
    auto done = show ? windows.show(kOverlayLabel) : windows.hide(kOverlayLabel);
    if (!done) return err((show ? "Failed to show overlay: " : "Failed to hide overlay: ") + done.error());
    // The record follows the window: when show or hide fails, the function has already returned
    // and overlay_visible keeps its earlier value.
    state->update([&](MeetingRecord& r) { r.overlay_visible = show; });
    log::print_line(show ? "✅ Meeting overlay shown" : "✅ Meeting overlay hidden");
    return success_object();
}

Expected<Json> meeting_show_overlay(Invocation& inv) { return set_overlay_visibility(inv, Visibility::Shown); }
Expected<Json> meeting_hide_overlay(Invocation& inv) { return set_overlay_visibility(inv, Visibility::Hidden); }

// One step in screen coordinates, where y grows downwards, so up is a negative dy. done_line is a
// view and does not own its text; the callers pass string literals, which live long enough.
struct Move {
    int32_t dx;
    int32_t dy;
    std::string_view done_line;
};

Expected<Json> move_overlay(Invocation& inv, const Move& move) {
    CV_TRY(state, state_arg<MeetingState>(inv, "state"));
    Windows& windows = inv.app->windows();
    // Here a missing window is an ordinary reply with success=false, while show and hide return an
    // error for it. Callers of the move commands must look at the success field as well.
    if (!windows.exists(kOverlayLabel)) {
        Json out = Json::object();
        out["error"] = "Meeting window manager not available";
        out["success"] = false;
        return out;
    }
    auto position = windows.outer_position(kOverlayLabel);
    if (!position) return err("Failed to get position: " + position.error());
    // The step starts from the window's current position and not from the record, so an overlay
    // that was dragged elsewhere moves from where it is. From (1550, 80), a move left goes to
    // (1540, 80). Nothing keeps the result on the screen; add_i32 only makes the sum wrap.
    PhysicalPosition to{add_i32(position->x, move.dx), add_i32(position->y, move.dy)};
    auto moved = windows.set_position(kOverlayLabel, to);
    if (!moved) return err("Failed to move overlay: " + moved.error());
    state->update([&](MeetingRecord& r) {
        // The record takes the same step, and only after the window call succeeded. Its width and
        // height are left alone.
        r.overlay_position.x = add_i32(r.overlay_position.x, move.dx);
        r.overlay_position.y = add_i32(r.overlay_position.y, move.dy);
    });
    log::print_line(move.done_line);
    return success_object();
}

Expected<Json> meeting_move_overlay_up(Invocation& inv) { return move_overlay(inv, {0, -kStep, "✅ Overlay moved up"}); }
Expected<Json> meeting_move_overlay_down(Invocation& inv) {
    return move_overlay(inv, {0, kStep, "✅ Overlay moved down"});
}
Expected<Json> meeting_move_overlay_left(Invocation& inv) {
    return move_overlay(inv, {-kStep, 0, "✅ Overlay moved left"});
}
Expected<Json> meeting_move_overlay_right(Invocation& inv) {
    return move_overlay(inv, {kStep, 0, "✅ Overlay moved right"});
}

Expected<Json> meeting_forward_insights(Invocation& inv) {
    // Any JSON value, null included: only a missing key is refused.
    CV_TRY(raw, lookup_arg(inv, "insights"));
    if (raw == nullptr) {
        return wrap_arg_error(inv, "insights",
                              fmt::format("command {} missing required key {}", inv.command, "insights"));
    }
    Json insights = normalize_json(*raw);
    // Checked before emitting, so the caller learns that there is no overlay instead of getting a
    // success for insights that it could not display.
    if (!inv.app->windows().exists(kOverlayLabel)) return err("Overlay window not found");
    auto emitted = inv.app->emit("insights-update", insights);
    if (!emitted) return err("Failed to forward insights: " + emitted.error());
    log::print_line("✅ Insights forwarded to overlay");
    return success_object();
}

// ---- placeholder insights -------------------------------------------------------------------

struct AnalysisRequest {
    std::string image;
    std::optional<std::string> context;
};

struct QuickInsightRequest {
    std::string context;
};

}  // namespace

template <>
struct JsonDecode<AnalysisRequest> {
    static Expected<AnalysisRequest> decode(const Json& j) {
        return decode_record<AnalysisRequest>(j, "AnalysisRequest", field("image", &AnalysisRequest::image),
                                              field("context", &AnalysisRequest::context));
    }
};

template <>
struct JsonDecode<QuickInsightRequest> {
    static Expected<QuickInsightRequest> decode(const Json& j) {
        return decode_record<QuickInsightRequest>(j, "QuickInsightRequest",
                                                  field("context", &QuickInsightRequest::context));
    }
};

namespace {

Expected<Json> meeting_analyze_screenshot(Invocation& inv) {
    CV_TRY(request, arg<AnalysisRequest>(inv, "request"));
    std::string context = request.context.value_or("Meeting screenshot analysis");
    log::print_line("Analyzing meeting screenshot with context: " + context);
    // Milliseconds, unlike start_time and duration in the meeting record, which count seconds.
    uint64_t timestamp = now_millis();
    Json insight = Json::object();
    insight["insight_type"] = "action_item";
    insight["urgency"] = "medium";
    insight["title"] = "Screenshot Analysis";
    insight["suggestion"] = "Screenshot has been captured and is ready for AI analysis.";
    insight["context"] = context;
    insight["timestamp"] = timestamp;
    Json out = Json::object();
    out["summary"] = "Meeting analysis service ready";
    // A list even though it holds one insight, so a reader can loop over it without a special
    // case.
    out["insights"] = Json::array({insight});
    out["next_actions"] = Json::array({"Review captured content", "Continue with meeting"});
    return out;
}

Expected<Json> meeting_quick_insight(Invocation& inv) {
    CV_TRY(request, arg<QuickInsightRequest>(inv, "request"));
    const std::string& context = request.context;
    log::print_line("[IPC] meeting:quick-insight called with context: " + context);
    std::string suggestion;
    if (lower_case_contains(context, "ultrathink")) {
        suggestion = "Quick insight: When discussing complex topics like \"" + context +
                     "\", consider breaking down the concept into smaller, digestible parts for better team "
                     "understanding.";
    } else {
        suggestion = "Quick insight: Consider asking open-ended questions to encourage participation. Context: " +
                     context;
    }
    Json out = Json::object();
    out["suggestion"] = suggestion;
    out["timestamp"] = now_millis();
    out["is_fallback"] = false;
    out["error"] = nullptr;
    return out;
}

// ---- the meeting's own screen capture --------------------------------------------------------

Expected<Json> meeting_capture_screenshot(Invocation&) {
    auto screens = capture::list_screens();
    if (!screens) return err("Failed to get screens: " + screens.error());
    // This check must come before the capture, which asks for index 0. A listing can succeed and
    // still hold no screen, and the caller gets a separate message for that.
    if (screens->empty()) return err("No screen sources available");
    // Index 0 is the screen that overlay_placement also starts from, provided the listing order is
    // the same in both calls.
    auto image = capture::capture_screen(*screens, 0);
    if (!image) return err("Failed to capture screen: " + image.error());
    auto png = capture::encode_png(*image);
    if (!png) return err("Failed to encode PNG: " + png.error());
    std::string text = base64_encode(*png);
    // The logged size is that of the base64 text, about a third more than the PNG: 300000 bytes of
    // PNG give 400000 characters.
    log::print_line(fmt::format("Screenshot captured, size: {} bytes", text.size()));
    return Json(std::move(text));
}

// Entries that name no pool take CommandEntry's default. A command that gains a window call or a
// capture should move to Pool::Blocking, so that its waiting does not hold up the default pool.
constexpr std::array kCommands{
    CommandEntry{"get_meeting_status", &get_meeting_status},
    CommandEntry{"start_meeting_recording", &start_meeting_recording},
    CommandEntry{"stop_meeting_recording", &stop_meeting_recording},
    CommandEntry{"pause_meeting_recording", &pause_meeting_recording},
    CommandEntry{"meeting_toggle_mode", &meeting_toggle_mode},
    CommandEntry{"meeting_set_mode", &meeting_set_mode},
    CommandEntry{"meeting_set_on_tab", &meeting_set_on_tab},
    CommandEntry{"meeting_test", &meeting_test},
    // The window look-ups and the position getter wait for the main thread.
    CommandEntry{"meeting_create_overlay", &meeting_create_overlay, Pool::Blocking},
    CommandEntry{"meeting_show_overlay", &meeting_show_overlay, Pool::Blocking},
    CommandEntry{"meeting_hide_overlay", &meeting_hide_overlay, Pool::Blocking},
    CommandEntry{"meeting_move_overlay_up", &meeting_move_overlay_up, Pool::Blocking},
    CommandEntry{"meeting_move_overlay_down", &meeting_move_overlay_down, Pool::Blocking},
    CommandEntry{"meeting_move_overlay_left", &meeting_move_overlay_left, Pool::Blocking},
    CommandEntry{"meeting_move_overlay_right", &meeting_move_overlay_right, Pool::Blocking},
    CommandEntry{"meeting_forward_insights", &meeting_forward_insights, Pool::Blocking},
    CommandEntry{"meeting_analyze_screenshot", &meeting_analyze_screenshot},
    CommandEntry{"meeting_quick_insight", &meeting_quick_insight},
    // A portal capture may wait for the portal's answer.
    CommandEntry{"meeting_capture_screenshot", &meeting_capture_screenshot, Pool::Blocking},
};

}  // namespace

Json meeting_record_json(const MeetingRecord& r) {
    Json position = Json::object();
    position["x"] = r.overlay_position.x;
    position["y"] = r.overlay_position.y;
    position["width"] = r.overlay_position.width;
    position["height"] = r.overlay_position.height;
    Json out = Json::object();
    out["is_recording"] = r.is_recording;
    out["is_paused"] = r.is_paused;
    // Null until a recording has been started for the first time, so readers can tell "never
    // started" from a start at second 0.
    out["start_time"] = r.start_time ? Json(*r.start_time) : Json(nullptr);
    out["duration"] = r.duration;
    out["meeting_mode"] = r.meeting_mode;
    out["on_meetings_tab"] = r.on_meetings_tab;
    out["overlay_visible"] = r.overlay_visible;
    out["overlay_position"] = std::move(position);
    return out;
}

uint64_t MeetingState::now_seconds() const {
    // The time comes from the state's clock_ member rather than straight from the system clock as
    // in now_millis, so start and stop times follow whatever clock the state holds. Fractions of a
    // second are cut off.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

OverlayPosition overlay_placement(std::optional<ScreenGeometry> first_screen) {
    ScreenGeometry screen = first_screen.value_or(ScreenGeometry{0, 0, kFallbackScreenWidth});
    // Added in 64 bits, because a 32-bit x plus an unsigned 32-bit width may not fit in 32 bits.
    int64_t right = static_cast<int64_t>(screen.x) + static_cast<int64_t>(screen.width);
    OverlayPosition at;
    // On the fallback screen, 0 + 1920 - 370 gives x = 1550, so the overlay covers 1550 to 1870. A
    // 1920-wide screen at x = -1920 gives -370, still on that screen. The cast through uint32_t
    // keeps the low 32 bits, so an extreme value wraps in the same way as add_i32 does.
    at.x = static_cast<int32_t>(static_cast<uint32_t>(right - kRightMargin));
    at.y = add_i32(screen.y, kTop);
    at.width = kOverlayWidth;
    at.height = kOverlayHeight;
    return at;
}

std::span<const CommandEntry> meeting_commands() { return kCommands; }

}  // namespace corvanta
