/*
 * Captures what the machine plays by opening a monitor source as an input device and emitting its
 * buffers as events. There are two kinds of capture: system_audio_start follows the shared status
 * and stop flag and sends only some buffers, while capture_system_audio sends each one and is
 * tracked by its rate alone. Both put their stream in the one list in SystemAudioState, and
 * system_audio_stop releases that whole list. Start, capture and stop hold `lifecycle` from
 * beginning to end, and take the status and streams mutexes only briefly inside it, never both
 * together.
 */
#include "commands/system_audio.hpp"

#include <chrono>

#include <fmt/format.h>

#include "audio/sample_math.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "util/process.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kTarget = "corvanta::commands::system_audio";
constexpr std::string_view kNoMonitor = "No PulseAudio monitor source found";
constexpr uint32_t kPreferredRate = 48000;

// The name comes from another program's output and becomes part of a device string, where
// characters such as ':' and ',' have a meaning of their own. Letters, digits, '_', '-' and '.'
// pass, as in "alsa_output.analog-stereo"; an empty name is refused.
bool is_plain_sink_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The device search of `system_audio_start`, with the default sink's monitor as the last resort
// (stock PulseAudio and PipeWire list no hint whose name contains "monitor").
Expected<audio::Device> find_monitor_device() {
    audio::Device fallback_default = audio::default_device();
    std::vector<std::string> names;
    const std::string& default_name = fallback_default.name();
    // When the default device already qualifies, pick_monitor_name returns it without looking at
    // the list, so the listing is skipped and `names` stays empty.
    if (default_name.find("monitor") == std::string::npos && default_name.find("null") == std::string::npos) {
        // Only names that can match are probed; the first openable one wins as in the full list.
        auto devices = audio::input_devices(
            [](std::string_view name) { return name.find("monitor") != std::string_view::npos; });
        if (!devices) return err("Failed to enumerate input devices: " + devices.error());
        for (const auto& d : *devices) names.push_back(d.name());
    }
    if (auto name = pick_monitor_name(default_name, names)) return audio::Device(*name);
    // Tried last because it runs an external program and may wait seconds for it.
    if (auto device = default_sink_monitor_device()) return audio::Device(*device);
    return err(std::string(kNoMonitor));
}

// Takes no lock itself: the caller either holds the status mutex or passes its own copy.
Json status_json(const SystemAudioCaptureStatus& s, std::string_view source) {
    Json out = Json::object();
    out["is_capturing"] = s.is_capturing;
    out["source"] = source;
    out["sample_rate"] = s.sample_rate;
    out["audio_level"] = audio::f32_json(s.audio_level);
    out["permission_granted"] = true;
    return out;
}

int64_t now_ms() { return static_cast<int64_t>(audio::epoch_millis()); }

// ---- commands ------------------------------------------------------------------------------

Expected<Json> system_audio_start(Invocation& inv) {
    CV_TRY(state, state_arg<SystemAudioState>(inv, "state"));
    App* app = inv.app;
    // Held until the function returns, so a stop that arrives meanwhile waits and then finds the
    // stream in the list.
    std::lock_guard lifecycle(state->lifecycle);
    {
        std::lock_guard lock(state->status->mutex);
        // A start during a running capture answers with the current status and opens nothing.
        if (state->status->value.is_capturing) return status_json(state->status->value, "pipewire");
    }
    CV_TRY(device, find_monitor_device());
    auto ranges = device.supported_configs(audio::Direction::Input);
    if (!ranges) return err("No input config support: " + ranges.error());
    if (ranges->empty()) return err("No supported input config found");
    // Only the first range offered is used; its channel count is taken as it is and the rate is
    // chosen within it.
    const audio::ConfigRange& first = ranges->front();
    audio::StreamConfig config;
    config.channels = first.channels;
    config.sample_rate = monitor_capture_rate(first);

    // Cleared before the stream is opened, because the callback returns at once while the flag is
    // set and the first buffers would be lost. The old value is kept for the failure path.
    const bool previous_flag = state->stop_flag->exchange(false);
    // The callback gets its own shared pointers, so the status and the flag live as long as it
    // does. `app` is captured as a plain pointer and must outlive the stream.
    auto status = state->status;
    auto stop_flag = state->stop_flag;
    const uint32_t rate = config.sample_rate;
    const uint16_t channels = config.channels;
    // Copied into the callback, which is mutable and advances its own copy; it needs no lock, and
    // each new capture counts from 0.
    uint64_t count = 0;
    auto stream = audio::Stream::open_input(
        device, config,
        [app, status, stop_flag, rate, channels, count](std::span<const float> data) mutable {
            if (stop_flag->load()) return;
            // Worked out before the lock is taken, so the mutex is held for a single assignment.
            float level = audio::rms(data);
            {
                std::lock_guard lock(status->mutex);
                status->value.audio_level = level;
            }
            // The test uses the count from before this buffer, so the first buffer, at 0, is due.
            uint64_t before = count;
            count += data.size();
            if (monitor_frame_due(before, rate)) {
                (void)app->emit("system-audio-frame", system_audio_frame_payload("frame", data, rate, channels, now_ms()));
            }
        },
        [](const std::string& e) { log::error(kTarget, "[SystemAudio] PulseAudio error: {}", e); });
    if (!stream) {
        state->stop_flag->store(previous_flag);  // a failed start leaves everything as it was
        return err("Failed to build input stream: " + stream.error());
    }
    (*stream)->play();

    {
        // Set only once the stream is open, so a failed start never shows as capturing.
        std::lock_guard lock(status->mutex);
        status->value.is_capturing = true;
        status->value.sample_rate = rate;
    }
    log::info(kTarget, "[SystemAudio] PulseAudio monitor capture started at {}Hz", rate);
    Json started = Json::object();
    started["source"] = "pulseaudio_monitor";
    started["sample_rate"] = rate;
    started["channels"] = channels;
    (void)app->emit("system-audio:started", started);
    {
        // The list takes over ownership here; the local `stream` must not be used after the move.
        std::lock_guard lock(state->streams.mutex);
        state->streams.list.push_back(std::move(stream).value());
    }
    SystemAudioCaptureStatus result;
    result.is_capturing = true;
    result.sample_rate = rate;
    result.audio_level = 0.0f;
    return status_json(result, "pulseaudio_monitor");
}

Expected<Json> system_audio_stop(Invocation& inv) {
    CV_TRY(state, state_arg<SystemAudioState>(inv, "state"));
    std::lock_guard lifecycle(state->lifecycle);
    // Set before the streams are released, so the monitor callback falls silent while its device
    // is still closing.
    state->stop_flag->store(true);
    {
        std::lock_guard lock(state->status->mutex);
        state->status->value.is_capturing = false;
        state->status->value.audio_level = 0.0f;
    }
    // The streams are swapped into a local list so that their release, which ends device threads,
    // happens after the streams mutex is free. `lifecycle` is still held, so a new start waits
    // until the old devices are closed.
    std::vector<std::unique_ptr<audio::Stream>> released;
    {
        std::lock_guard lock(state->streams.mutex);
        released.swap(state->streams.list);
        // Without this reset the next capture_system_audio would report the released stream as
        // still running.
        state->streams.output_capture_rate.reset();
    }
    released.clear();  // each release ends its device thread
    (void)inv.app->emit("system-audio:stopped", Json::object());
    log::info(kTarget, "[SystemAudio] Capture stopped");
    return Json(true);
}

// Does not take `lifecycle`, so it can answer while a start is still searching for a device.
Expected<Json> system_audio_status(Invocation& inv) {
    CV_TRY(state, state_arg<SystemAudioState>(inv, "state"));
    SystemAudioCaptureStatus copy;
    {
        std::lock_guard lock(state->status->mutex);
        copy = state->status->value;
    }
    return status_json(copy, "pipewire");
}

Expected<Json> system_audio_check_permission(Invocation&) { return Json(true); }
Expected<Json> system_audio_request_permission(Invocation&) { return Json(true); }

std::string output_capture_message(uint32_t rate) {
    return fmt::format("System audio capture started on output device at {}Hz", rate);
}

// Captures what the machine plays: the default output's configuration on the monitor of the
// default sink. One such capture at a time; a repeat answers as the first did.
Expected<Json> capture_system_audio(Invocation& inv) {
    CV_TRY(state, state_arg<SystemAudioState>(inv, "state"));
    App* app = inv.app;
    std::lock_guard lifecycle(state->lifecycle);
    {
        std::lock_guard lock(state->streams.mutex);
        // The stored rate doubles as the mark that this capture runs; the answer is built from it,
        // so the text equals the first one.
        if (state->streams.output_capture_rate) return Json(output_capture_message(*state->streams.output_capture_rate));
    }
    auto output_config = audio::default_device().default_config(audio::Direction::Output);
    if (!output_config) return err("Failed to get output config: " + output_config.error());
    auto device = find_monitor_device();
    if (!device) return std::move(device).take_error();
    const uint32_t rate = output_config->sample_rate;
    const uint16_t channels = output_config->channels;
    // This callback sends each buffer, under the key "samples", and touches neither the status nor
    // the stop flag; the capture ends when its stream is released.
    auto stream = audio::Stream::open_input(
        *device, *output_config,
        [app, rate, channels](std::span<const float> data) {
            (void)app->emit("system-audio-frame", system_audio_frame_payload("samples", data, rate, channels, now_ms()));
        },
        [](const std::string& e) { log::error(kTarget, "[SystemAudio] Stream error: {}", e); });
    if (!stream) return err("Failed to build input stream: " + stream.error());
    (*stream)->play();
    log::info(kTarget, "[SystemAudio] System audio capture started on output device {} at {}Hz", device->name(), rate);
    {
        // The stream and its rate are stored under one lock, so nobody holding the mutex sees one
        // without the other.
        std::lock_guard lock(state->streams.mutex);
        state->streams.list.push_back(std::move(stream).value());
        state->streams.output_capture_rate = rate;
    }
    return Json(output_capture_message(rate));
}

// The commands that open or close devices run on the blocking pool; the others only copy a status
// or return a constant.
const CommandEntry kCommands[] = {
    {"system_audio_start", &system_audio_start, Pool::Blocking},
    {"system_audio_stop", &system_audio_stop, Pool::Blocking},
    {"system_audio_status", &system_audio_status, Pool::Worker},
    {"system_audio_check_permission", &system_audio_check_permission, Pool::Worker},
    {"system_audio_request_permission", &system_audio_request_permission, Pool::Worker},
    {"capture_system_audio", &capture_system_audio, Pool::Blocking},
};

}  // namespace

std::optional<std::string> pick_monitor_name(std::string_view default_name, const std::vector<std::string>& names) {
    if (default_name.find("monitor") != std::string_view::npos || default_name.find("null") != std::string_view::npos)
        return std::string(default_name);
    for (const auto& name : names) {
        if (name.find("monitor") != std::string::npos) return name;
    }
    return std::nullopt;
}

std::optional<std::string> default_sink_monitor_device() {
    std::vector<std::string> candidates;
    process::RunOptions options;
    options.timeout = std::chrono::milliseconds(3000);
    auto out = process::run({"pactl", "get-default-sink"}, options);
    if (out && out->status.success() && !out->timed_out) {
        // The trailing newline has to go, or is_plain_sink_name would refuse the name.
        std::string sink = out->stdout_text;
        while (!sink.empty() && (sink.back() == '\n' || sink.back() == '\r' || sink.back() == ' ')) sink.pop_back();
        if (is_plain_sink_name(sink)) candidates.push_back("pulse:" + sink + ".monitor");
    }
    // Added in each case, so a candidate remains when pactl fails, times out or prints an unusable
    // name.
    candidates.push_back("pulse:@DEFAULT_MONITOR@");
    for (const auto& name : candidates) {
        if (audio::Device(name).can_open(audio::Direction::Input)) return name;
    }
    return std::nullopt;
}

// A range of 44100 to 192000 gives 48000; one of 8000 to 44100 gives 44100.
uint32_t monitor_capture_rate(const audio::ConfigRange& range) {
    return range.contains_rate(kPreferredRate) ? kPreferredRate : range.max_rate;
}

// With buffers of 960 samples at a rate of 48000, the first is due at 0 and the next at 48000,
// which is one in 50. A rate of 0 would mean a division by zero, so there each buffer is due.
bool monitor_frame_due(uint64_t samples_before, uint32_t sample_rate) {
    if (sample_rate == 0) return true;
    return samples_before % sample_rate < 100;
}

Json system_audio_frame_payload(std::string_view samples_key, std::span<const float> samples, uint32_t sample_rate,
                                uint16_t channels, int64_t timestamp_ms) {
    Json array = Json::array();
    // Reserves on the underlying array because one JSON value is added per sample, and this runs
    // on the device thread.
    array.get_ref<Json::array_t&>().reserve(samples.size());
    for (float s : samples) array.push_back(audio::f32_json(s));
    Json out = Json::object();
    out[std::string(samples_key)] = std::move(array);
    out["sample_rate"] = sample_rate;
    out["channels"] = channels;
    out["timestamp"] = timestamp_ms;
    return out;
}

std::span<const CommandEntry> system_audio_commands() { return kCommands; }

}  // namespace corvanta
