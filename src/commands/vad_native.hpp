// Push-to-talk: the default input is captured from a start to a stop; a worker frames it into
// 20 ms, converts each frame to 320 samples at 16 kHz, keeps the levels in VadStatus, collects
// the utterance and, at the stop, hands it to speech-to-text.
//
// Threads and locks: commands run on the runtime's threads, the shortcut press handler on the
// global-shortcut thread (holding the ShortcutState lock, which always comes first). Start and
// stop serialise on `lifecycle`, then take the stream, worker, status and configuration locks one
// at a time, never two together. The input callback runs on the stream's device thread and takes
// no lock (it only pushes into the ring); the worker takes the status and configuration locks,
// each alone and briefly, so the stop's join cannot wait on a lock the stop holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "audio/sample_ring.hpp"
#include "audio/stop_signal.hpp"
#include "audio/stream.hpp"
#include "commands/vad_types.hpp"
#include "shell/core/invocation.hpp"
#include "util/guarded.hpp"

namespace corvanta {

// Hands one finished utterance (16 kHz mono) to speech-to-text; must return at once.
using UtteranceHandoff = std::function<void(App& app, VadConfig config, std::vector<float> samples_16k,
                                            uint64_t timestamp_ms, uint64_t duration_ms)>;

class VadNativeState {
public:
    // Builds the state with VadConfig::from_env (reads WHISPER_API_URL, then WHISPER_API_KEY).
    static std::shared_ptr<VadNativeState> create_from_env();
    explicit VadNativeState(VadConfig initial);
    // The registered state lives until the process ends; a state destroyed earlier (in tests)
    // stops its pipeline first.
    ~VadNativeState();
    VadNativeState(const VadNativeState&) = delete;
    VadNativeState& operator=(const VadNativeState&) = delete;

    std::shared_ptr<Guarded<VadStatus>> status = std::make_shared<Guarded<VadStatus>>();
    // Raised by the stop; the worker also sleeps on it, so a stop never waits out a poll interval.
    std::shared_ptr<audio::StopSignal> stop_flag = std::make_shared<audio::StopSignal>();
    std::shared_ptr<Guarded<VadConfig>> config = std::make_shared<Guarded<VadConfig>>();
    Guarded<std::unique_ptr<audio::Stream>> stream;
    Guarded<std::optional<std::thread>> worker;

    // Serialises starts and stops, so two overlapping starts never open two devices.
    std::mutex lifecycle;
    // Where utterances go; speech-to-text by default (tests replace it).
    UtteranceHandoff handoff;
};

// The stop sequence, used by `vad_native_stop` and the shortcut press handler: the stream is
// taken out and stopped (capture ends, nothing more enters the ring), the stop flag is raised,
// the worker is taken out and joined (it drains the whole frames left, flushes the utterance and
// hands it on), the stream is released (its device connection closes while the upload starts),
// and the status is reset (probability and level 0, not running, no speech; the segment count
// stays). Cannot fail; logs nothing.
void stop_vad_pipeline(VadNativeState& state);

// ---- pieces of the pipeline, exposed for tests -----------------------------------------------

// Device samples per 20 ms frame: 320 at exactly 16000 Hz, else ceil(320 / (16000 / rate)).
size_t vad_device_frame_length(uint32_t device_rate);
// The device-frame sample that becomes 16 kHz sample i: trunc(i / (16000 / rate)).
size_t vad_decimation_index(size_t i, uint32_t device_rate);

// The input callback: mono samples pushed as they are, more channels as the mean of each complete
// frame (a trailing partial frame is ignored); a full ring drops the sample.
void vad_input_callback(std::span<const float> interleaved, uint16_t channels, audio::SampleRing& ring);

struct VadWorkerContext {
    App* app = nullptr;
    std::shared_ptr<audio::SampleRing> ring;
    std::shared_ptr<audio::StopSignal> stop_flag;
    std::shared_ptr<Guarded<VadStatus>> status;
    std::shared_ptr<Guarded<VadConfig>> config;
    uint32_t device_rate = 0;
    UtteranceHandoff handoff;
};

// The worker's body: "vad:ready", frames while not stopped, then the whole frames still in the
// ring, then the flush ("vad:speech-end" and the handoff) when the utterance is not empty.
void run_vad_worker(VadWorkerContext context);

std::span<const CommandEntry> vad_native_commands();

}  // namespace corvanta
