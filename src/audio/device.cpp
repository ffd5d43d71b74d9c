/*
 * Finds out what ALSA devices can do by opening them briefly and querying their hardware
 * parameters. Both the listing and the per-device queries go through open_pcm and read_ranges, and
 * pick_default_config then reduces the ranges to one stream configuration. The handles are owned
 * by RAII holders, so early error returns release them. The only state shared between calls here
 * is the once-only installation of the libasound error handler.
 */
#include "audio/device.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>

#include <fmt/format.h>

#include "audio/alsa_handles.hpp"

namespace corvanta::audio {

namespace detail {

// The error handler goes in before the open, because libasound may print while opening.
// Non-blocking mode makes a busy device fail at once instead of waiting for it to become free.
Expected<PcmHandle> open_pcm(const std::string& name, snd_pcm_stream_t stream) {
    quiet_alsa_errors();
    snd_pcm_t* raw = nullptr;
    int rc = snd_pcm_open(&raw, name.c_str(), stream, SND_PCM_NONBLOCK);
    if (rc < 0) return err(fmt::format("cannot open audio device \"{}\": {}", name, alsa_error_text(rc)));
    return PcmHandle(raw);
}

Expected<HwParams> make_hw_params() {
    snd_pcm_hw_params_t* raw = nullptr;
    int rc = snd_pcm_hw_params_malloc(&raw);
    if (rc < 0) return err(alsa_error_text(rc));
    return HwParams(raw);
}

}  // namespace detail

namespace {

using detail::HwParams;
using detail::PcmHandle;

// Channel counts beyond this are not listed (the pulse plugin offers 1 to 32).
constexpr unsigned kMaxListedChannels = 32;

// read_ranges tries the formats in this order, which gives its result the float-first order within
// each channel count.
constexpr SampleFormat kFormats[] = {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32};

snd_pcm_format_t to_alsa(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
        case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
        case SampleFormat::I32: return SND_PCM_FORMAT_S32_LE;
    }
    return SND_PCM_FORMAT_FLOAT_LE;
}

snd_pcm_stream_t to_alsa(Direction direction) {
    return direction == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

void silent_handler(const char*, int, const char*, int, const char*, ...) {}

// Tries each channel count with each format against the device's full parameter space and records
// the rate limits that remain. Refused combinations are skipped, so a device that opens can still
// yield an empty list.
Expected<std::vector<ConfigRange>> read_ranges(snd_pcm_t* pcm) {
    CV_TRY(hw, detail::make_hw_params());
    int rc = snd_pcm_hw_params_any(pcm, hw.get());
    if (rc < 0) return err(alsa_error_text(rc));
    unsigned min_ch = 0, max_ch = 0;
    if ((rc = snd_pcm_hw_params_get_channels_min(hw.get(), &min_ch)) < 0) return err(alsa_error_text(rc));
    if ((rc = snd_pcm_hw_params_get_channels_max(hw.get(), &max_ch)) < 0) return err(alsa_error_text(rc));
    max_ch = std::min(max_ch, kMaxListedChannels);

    std::vector<ConfigRange> ranges;
    CV_TRY(probe, detail::make_hw_params());
    // Starts at 1 even if the device reports a minimum of 0; the cap above bounds the number of
    // probes.
    for (unsigned ch = std::max(min_ch, 1u); ch <= max_ch; ++ch) {
        for (SampleFormat format : kFormats) {
            // Each set call narrows the parameter space, so every combination starts from a fresh
            // copy. Without it, a probe fixed to 1 channel would refuse 2.
            snd_pcm_hw_params_copy(probe.get(), hw.get());
            if (snd_pcm_hw_params_set_channels(pcm, probe.get(), ch) < 0) continue;
            if (snd_pcm_hw_params_set_format(pcm, probe.get(), to_alsa(format)) < 0) continue;
            unsigned min_rate = 0, max_rate = 0;
            int dir = 0;
            if (snd_pcm_hw_params_get_rate_min(probe.get(), &min_rate, &dir) < 0) continue;
            dir = 0;
            if (snd_pcm_hw_params_get_rate_max(probe.get(), &max_rate, &dir) < 0) continue;
            ranges.push_back(ConfigRange{format, static_cast<uint16_t>(ch), min_rate, max_rate});
        }
    }
    return ranges;
}

}  // namespace

std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return "f32";
        case SampleFormat::I16: return "i16";
        case SampleFormat::I32: return "i32";
    }
    return "f32";
}

std::string alsa_error_text(int code) { return snd_strerror(code); }

void quiet_alsa_errors() {
    static std::once_flag once;
    // The handler is global to libasound in this process, so one installation covers every later
    // call.
    std::call_once(once, [] { snd_lib_error_set_handler(&silent_handler); });
}

// Settles the channel count first, then the format, then the rate. Stereo float at 48000 to 96000
// Hz gives 96000, since 44100 lies outside the range.
Expected<StreamConfig> pick_default_config(const std::vector<ConfigRange>& ranges) {
    if (ranges.empty()) return err("no supported configuration");
    uint16_t channels = ranges.front().channels;
    bool has_two = std::any_of(ranges.begin(), ranges.end(), [](const ConfigRange& r) { return r.channels == 2; });
    if (has_two) {
        channels = 2;
    } else {
        for (const auto& r : ranges) channels = std::min(channels, r.channels);
    }
    // Cannot stay null: channels was taken from an entry of the list. The first entry with that
    // count wins unless a later one is the first float entry.
    const ConfigRange* chosen = nullptr;
    for (const auto& r : ranges) {
        if (r.channels != channels) continue;
        if (!chosen || (r.format == SampleFormat::F32 && chosen->format != SampleFormat::F32)) chosen = &r;
    }
    StreamConfig config;
    config.channels = channels;
    config.format = chosen->format;
    config.sample_rate = chosen->contains_rate(44100) ? 44100 : chosen->max_rate;
    return config;
}

Expected<std::vector<ConfigRange>> Device::supported_configs(Direction direction) const {
    CV_TRY(pcm, detail::open_pcm(name_, to_alsa(direction)));
    return read_ranges(pcm.get());
}

Expected<StreamConfig> Device::default_config(Direction direction) const {
    CV_TRY(ranges, supported_configs(direction));
    auto config = pick_default_config(ranges);
    // An empty range list gets a message naming the device and direction; failures to open or
    // query it were already returned above.
    if (!config) return err(fmt::format("audio device \"{}\" offers no {} configuration", name_,
                                        direction == Direction::Input ? "input" : "output"));
    return config;
}

// The temporary handle closes the pcm again before this returns.
bool Device::can_open(Direction direction) const { return detail::open_pcm(name_, to_alsa(direction)).ok(); }

Device default_device() { return Device("default"); }

Expected<std::vector<Device>> input_devices(const std::function<bool(std::string_view)>& name_filter) {
    quiet_alsa_errors();
    void** hints = nullptr;
    // Card -1 asks for the hints of all cards; the returned array ends with a null pointer.
    int rc = snd_device_name_hint(-1, "pcm", &hints);
    if (rc < 0) return err(alsa_error_text(rc));
    std::vector<Device> devices;
    for (void** h = hints; *h != nullptr; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* ioid = snd_device_name_get_hint(*h, "IOID");
        std::string name_text = name ? name : "";
        // ALSA gives no IOID for a device that works in both directions, so a null here must not
        // exclude it.
        bool output_only = ioid && std::string_view(ioid) == "Output";
        // The hint strings are allocated for the caller, hence the copy into name_text before they
        // are freed.
        std::free(name);
        std::free(ioid);
        if (name_text.empty() || name_text == "null" || output_only) continue;
        // Filtering comes before the open, so rejected names cost no device access.
        if (name_filter && !name_filter(name_text)) continue;
        auto pcm = detail::open_pcm(name_text, SND_PCM_STREAM_CAPTURE);
        // A device that fails is left out rather than ending the listing, so the hints are still
        // freed after the loop.
        if (!pcm) continue;
        auto ranges = read_ranges(pcm->get());
        if (!ranges || ranges->empty()) continue;
        devices.emplace_back(std::move(name_text));
    }
    snd_device_name_free_hint(hints);
    return devices;
}

}  // namespace corvanta::audio
