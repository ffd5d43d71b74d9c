// Audio devices over raw ALSA: the default device, the pcm hints in ALSA's order, and the
// configuration ranges a device supports.
//
// Threads: any. Every call opens the pcm for a moment and closes it again; no lock of the
// system's own is taken. libasound's own error printing is silenced on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace corvanta::audio {

enum class Direction : uint8_t { Input, Output };

enum class SampleFormat : uint8_t { F32, I16, I32 };

std::string_view format_name(SampleFormat format);

// What a stream is opened with.
struct StreamConfig {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// One supported configuration range: a format and a channel count with its rate range.
struct ConfigRange {
    SampleFormat format = SampleFormat::F32;
    uint16_t channels = 0;
    uint32_t min_rate = 0;
    uint32_t max_rate = 0;

    bool contains_rate(uint32_t rate) const { return rate >= min_rate && rate <= max_rate; }
};

// The default configuration among `ranges`: two channels when allowed (else the smallest count),
// 44100 Hz when that count's range holds it (else its maximum), 32-bit float when offered.
// Fails on an empty list.
Expected<StreamConfig> pick_default_config(const std::vector<ConfigRange>& ranges);

class Device {
public:
    explicit Device(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    // Ranges ordered by channel count, then format (32-bit float first).
    Expected<std::vector<ConfigRange>> supported_configs(Direction direction) const;
    Expected<StreamConfig> default_config(Direction direction) const;

    // True when the pcm opens for `direction` at all.
    bool can_open(Direction direction) const;

private:
    std::string name_;
};

// The ALSA device "default".
Device default_device();

// The pcm hints of all cards in ALSA's order, without unnamed hints, "null", output-only hints,
// devices that do not open for capture and devices that offer no input configuration.
// With `name_filter`, only the names it accepts are probed and listed (opening a device can be
// slow and noisy: the "jack" pcm prints to standard error when no JACK server runs).
// The error is the ALSA error text.
Expected<std::vector<Device>> input_devices(const std::function<bool(std::string_view)>& name_filter = {});

// "No such file or directory" and the like, for a negative ALSA return code.
std::string alsa_error_text(int code);

// Silences libasound's printing to standard error (idempotent, thread-safe).
void quiet_alsa_errors();

}  // namespace corvanta::audio
