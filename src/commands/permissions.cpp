/*
 * Answers the interface's permission questions for Linux, where apps have no microphone permission
 * of their own to ask for. The two microphone commands therefore report whether an audio server
 * responds, and the others open the settings, tell the user where to look or give a fixed answer.
 * All of them build the same JSON shape and return it as a success, so a caller must read the
 * status field to learn the outcome.
 */
#include "commands/permissions.hpp"

#include "shell/core/log.hpp"
#include "util/process.hpp"
#include "util/timeouts.hpp"

namespace corvanta {

namespace permissions {

namespace {

// The "success" field is true in every answer, even for status "unknown". An absent optional
// becomes an empty Json value, so both keys are present in each result.
Json permission_result(std::string_view status, std::string_view message, std::optional<bool> granted,
                       std::optional<bool> requires_action) {
    Json out = Json::object();
    out["success"] = true;
    out["status"] = std::string(status);
    out["message"] = std::string(message);
    out["permission_granted"] = granted ? Json(*granted) : Json();
    out["requires_action"] = requires_action ? Json(*requires_action) : Json();
    return out;
}

// Runs `program info` with its output captured and dropped. Empty when it cannot be run; a run
// past the time-out is killed and counts as a failed run.
std::optional<bool> run_info(const char* program) {
    process::RunOptions options;
    options.timeout = timeouts::get(timeouts::kProgram);
    auto out = process::run({program, "info"}, options);
    if (!out) return std::nullopt;
    return out->status.success() && !out->timed_out;
}

Expected<Json> check_microphone_permission(Invocation&) {
    log::print_line("[IPC] check-microphone-permission-status called");
    return probe_audio_server();
}

// Shows no prompt and changes nothing: it gives the same probe result as the check.
Expected<Json> request_microphone_permission(Invocation&) {
    log::print_line("[IPC] request-microphone-permission called");
    return probe_audio_server();
}

Expected<Json> open_microphone_preferences(Invocation&) {
    log::print_line("[IPC] open-microphone-system-preferences called");
    // Started and left to run by itself with the host's own standard streams: the handle is
    // dropped at once and the child reaped in the background when it ends.
    process::SpawnOptions options;
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    options.inherit_unpiped = true;
    auto child = process::Child::spawn({"xdg-open", "gnome-control-center"}, options);
    // A started child shows only that xdg-open could be launched, not that a settings window
    // appeared. If the launch fails, the user gets written directions instead. Neither answer
    // states whether access is granted, as nothing was checked.
    if (child) {
        return permission_result("opened", "Opened system settings - navigate to Sound or Privacy settings",
                                 std::nullopt, true);
    }
    return permission_result(
        "info", "Please open your desktop environment's Sound or Privacy settings to manage microphone access",
        std::nullopt, true);
}

Expected<Json> open_accessibility_preferences(Invocation&) {
    log::print_line("[IPC] open-accessibility-system-preferences called");
    return permission_result("info",
                             "Please check your desktop environment accessibility settings for screen reader and "
                             "assistive technology permissions",
                             std::nullopt, true);
}

Expected<Json> mac_permission_initialize(Invocation&) {
    log::print_line("[IPC] mac-permission:initialize called");
    return permission_result("not_required", "macOS permission initialization not required on this platform", true,
                             false);
}

}  // namespace

// Three outcomes are possible for each tool: it succeeds, it fails, or it cannot be run. With
// pactl missing and pw-cli failing, the answer is "unknown", not granted, action required. A pactl
// that times out counts as failing, so pw-cli is not tried after it.
Json probe_audio_server() {
    // Only a pactl that cannot be run leads on to pw-cli; a failing pactl is an answer.
    if (auto pactl = run_info("pactl")) {
        if (*pactl)
            return permission_result("granted", "Audio system available - microphone access not restricted on Linux",
                                     true, false);
        return permission_result("unknown", "Audio system not detected - check PulseAudio/PipeWire configuration",
                                 false, true);
    }
    if (auto pw = run_info("pw-cli")) {
        if (*pw)
            return permission_result("granted", "PipeWire audio system available - microphone access not restricted",
                                     true, false);
        return permission_result("unknown", "Audio system not detected - check PipeWire configuration", false, true);
    }
    // Neither tool could be run, which says nothing about the audio system itself, so the answer
    // is "granted" and not "unknown".
    return permission_result("granted", "Linux does not restrict microphone access at app level", true, false);
}

}  // namespace permissions

namespace {

using namespace permissions;

// The two probing commands wait for child processes and so use the blocking pool. Opening the
// preferences only starts a child without waiting for it, and the last two just build an answer.
constexpr CommandEntry kCommands[] = {
    {"check_microphone_permission", &check_microphone_permission, Pool::Blocking},
    {"request_microphone_permission", &request_microphone_permission, Pool::Blocking},
    {"open_microphone_preferences", &open_microphone_preferences, Pool::Worker},
    {"open_accessibility_preferences", &open_accessibility_preferences, Pool::Worker},
    {"mac_permission_initialize", &mac_permission_initialize, Pool::Worker},
};

}  // namespace

std::span<const CommandEntry> permissions_commands() { return kCommands; }

}  // namespace corvanta
