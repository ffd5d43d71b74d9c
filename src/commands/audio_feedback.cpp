#include "commands/audio_feedback.hpp"

#include <cmath>
#include <numbers>

#include "shell/core/args.hpp"
#include "shell/core/log.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kTarget = "corvanta::commands::audio_feedback";
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kAmplitude = 0.1618f;

struct Tone {
    float frequency;
    float duration;
};

Tone tone_of(BeepKind kind) {
    switch (kind) {
        case BeepKind::Completion: return {639.0f, 0.20f};
        case BeepKind::Release: return {528.0f, 0.15f};
        case BeepKind::Start: break;
    }
    return {432.0f, 0.15f};
}

// trunc(x) of a non-negative 32-bit float as an unsigned count; NaN and negatives give 0.
uint64_t frames_of(float x) {
    // Written as a negation so that NaN, which fails every comparison, also returns 0 instead of
    // reaching the cast, where it would be undefined behaviour.
    if (!(x > 0.0f)) return 0;
    // 2^64 is about 1.845e19, so this limit stops just short of values the cast could not
    // represent.
    if (x >= 1.8e19f) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

Expected<Json> play_beep(Invocation& inv) {
    CV_TRY(service, state_arg<AudioFeedbackService>(inv, "state"));
    CV_TRY(beep_type, arg<std::string>(inv, "beepType"));
    service->start_beep(beep_kind_from_text(beep_type));
    return Json();
}

const CommandEntry kCommands[] = {
    {"play_beep", &play_beep, Pool::Worker},
};

}  // namespace

BeepKind beep_kind_from_text(std::string_view text) {
    if (text == "completion") return BeepKind::Completion;
    if (text == "release") return BeepKind::Release;
    return BeepKind::Start;
}

BeepState BeepState::for_rate(uint32_t sample_rate) {
    BeepState s;
    s.sample_rate = static_cast<float>(sample_rate);
    s.attack_samples = frames_of(0.01f * s.sample_rate);
    s.release_samples = frames_of(0.05f * s.sample_rate);
    return s;
}

// Needs a state from for_rate, since the rate divides here. At 48000 Hz the start tone advances
// 2π·432/48000, about 0.0565 radians a frame, and lasts 0.15·48000 = 7200 frames.
void arm_beep(BeepState& state, BeepKind kind) {
    Tone tone = tone_of(kind);
    state.phase_increment = (2.0f * std::numbers::pi_v<float> * tone.frequency) / state.sample_rate;
    state.total_samples = frames_of(tone.duration * state.sample_rate);
    state.position = 0;
    state.phase = 0.0f;
    state.active = true;
}

void render_beep(BeepState& s, std::span<float> interleaved, uint16_t channels) {
    // With a step of 0 the loop below would never advance.
    if (channels == 0) channels = 1;
    for (size_t start = 0; start < interleaved.size(); start += channels) {
        float v = 0.0f;
        // The frame after the last one only clears the flag and is itself silent.
        if (s.active && s.position >= s.total_samples) {
            s.active = false;
        } else if (s.active) {
            float envelope = 1.0f;
            // Linear fades: at 48000 Hz the attack covers 480 frames, so frame 240 plays at half
            // level. A 7200-frame tone starts to fade at frame 4801, where 2399 frames remain, and
            // its last frame has 1/2400. A ramp of zero frames is never entered, so neither
            // division sees a zero.
            if (s.position < s.attack_samples) {
                envelope = static_cast<float>(s.position) / static_cast<float>(s.attack_samples);
            } else if (uint64_t r = s.total_samples - s.position; r < s.release_samples) {
                envelope = static_cast<float>(r) / static_cast<float>(s.release_samples);
            }
            v = std::sin(s.phase) * envelope * kAmplitude;
            // Wrapping keeps the phase small, so float rounding does not grow with the length of
            // the tone.
            s.phase = std::fmod(s.phase + s.phase_increment, kTwoPi);
            ++s.position;
        }
        size_t end = std::min(interleaved.size(), start + channels);
        for (size_t i = start; i < end; ++i) interleaved[i] = v;
    }
}

Expected<std::shared_ptr<AudioFeedbackService>> AudioFeedbackService::create() {
    audio::Device device = audio::default_device();
    log::info(kTarget, "[AudioFeedback] Using output device: {}", device.name());
    auto config = device.default_config(audio::Direction::Output);
    if (!config) return err("Failed to get output config: " + config.error());
    log::info(kTarget, "[AudioFeedback] Output: {}Hz, {} channels", config->sample_rate, config->channels);

    std::shared_ptr<AudioFeedbackService> service(new AudioFeedbackService());
    service->beep_->value = BeepState::for_rate(config->sample_rate);
    const uint16_t channels = config->channels;
    auto beep = service->beep_;
    auto stream = audio::Stream::open_output(
        device, *config,
        [beep, channels](std::span<float> out) {
            std::lock_guard lock(beep->mutex);
            render_beep(beep->value, out, channels);
        },
        [](const std::string& e) { log::error(kTarget, "[AudioFeedback] Stream error: {}", e); });
    if (!stream) return err("Failed to build output stream: " + stream.error());
    service->stream_ = std::move(stream).value();
    service->stream_->play();
    log::info(kTarget, "[AudioFeedback] Keep-alive output stream started");
    return service;
}

void AudioFeedbackService::start_beep(BeepKind kind) {
    std::lock_guard lock(beep_->mutex);
    arm_beep(beep_->value, kind);
}

std::span<const CommandEntry> audio_feedback_commands() { return kCommands; }

}  // namespace corvanta
