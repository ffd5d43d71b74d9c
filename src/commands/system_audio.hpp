// Capture of the machine's own sound: a monitor source found among the ALSA pcm hints (or the
// default sink's monitor), streamed to the interface as "system-audio-frame" events that the
// device callbacks build and emit themselves (emitting queues to the main thread, never blocks).
//
// Threads and locks: the commands run on the runtime's threads and serialise on `lifecycle`;
// the capture callbacks run on each stream's device thread and take only the status mutex (the
// monitor callback, once per buffer). Streams are released without the status lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/stream.hpp"
#include "shell/core/invocation.hpp"
#include "util/guarded.hpp"

namespace corvanta {

struct SystemAudioCaptureStatus {
    bool is_capturing = false;
    uint32_t sample_rate = 0;
    float audio_level = 0.0f;
};

struct SystemAudioState {
    struct Streams {
        std::mutex mutex;
        std::vector<std::unique_ptr<audio::Stream>> list;
        // The rate of the running `capture_system_audio` stream; at most one runs at a time.
        std::optional<uint32_t> output_capture_rate;
    };

    std::shared_ptr<Guarded<SystemAudioCaptureStatus>> status = std::make_shared<Guarded<SystemAudioCaptureStatus>>();
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    Streams streams;
    // Serialises the start, capture and stop commands, so two starts never open two devices.
    std::mutex lifecycle;
};

// The name checks of the monitor search, over names already listed: the default device when its
// name contains "monitor" or "null", else the first name containing "monitor" (case-sensitive).
std::optional<std::string> pick_monitor_name(std::string_view default_name, const std::vector<std::string>& names);

// The default sink's monitor as an ALSA pulse-plugin device ("pulse:<sink>.monitor" from
// `pactl get-default-sink`, else "pulse:@DEFAULT_MONITOR@"), when it opens for capture.
std::optional<std::string> default_sink_monitor_device();

// The capture rate within a range: 48000 Hz when the range holds it, else its maximum.
uint32_t monitor_capture_rate(const audio::ConfigRange& range);

// The frame test of the monitor callback: a frame goes out when the count of samples before
// the buffer, modulo the rate, is below 100.
bool monitor_frame_due(uint64_t samples_before, uint32_t sample_rate);

// {"frame" or "samples": the samples (non-finite as null), sample_rate, channels, timestamp}.
Json system_audio_frame_payload(std::string_view samples_key, std::span<const float> samples, uint32_t sample_rate,
                                uint16_t channels, int64_t timestamp_ms);

std::span<const CommandEntry> system_audio_commands();

}  // namespace corvanta
