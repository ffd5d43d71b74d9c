// Push-to-talk without a device: the frame maths, the input callback, the worker over a filled
// ring with recorded events, the stop sequence and the commands that need no device.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio_support.hpp"
#include "commands/global_shortcuts.hpp"
#include "commands/vad_native.hpp"
#include "shell/core/args.hpp"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Push-to-talk is followed from the input callback, which mixes device samples into a ring, to the
// worker, which cuts the ring into 20 ms frames, reduces them to 16 kHz and hands over one
// utterance at the stop. The tests replace the last step with a handoff that stores what it
// receives in this struct, and read the events from the app's recording sink. Most worker tests
// fill the ring and raise the stop flag first, so the run is deterministic; one runs the worker on
// a thread while samples arrive. The command tests work on state that the app manages.
struct Handed {
    std::mutex mutex;
    std::vector<std::vector<float>> utterances;
    std::vector<VadConfig> configs;
    std::vector<uint64_t> durations;
};

// The lambda holds its own shared pointer, so the record outlives the worker that calls it, and it
// locks because that worker may be on another thread.
UtteranceHandoff recording_handoff(std::shared_ptr<Handed> handed) {
    return [handed](App&, VadConfig config, std::vector<float> samples, uint64_t, uint64_t duration_ms) {
        std::lock_guard lock(handed->mutex);
        handed->utterances.push_back(std::move(samples));
        handed->configs.push_back(std::move(config));
        handed->durations.push_back(duration_ms);
    };
}

// Runs one worker over `samples` already in the ring, with the stop flag raised before it starts
// (the stream has gone; the worker must still take every whole frame).
struct WorkerRun {
    TestApp t;
    // Status, configuration and record belong to the struct and carry over from one run to the
    // next, while each run gets a new ring and stop flag. That is how a test can count segments
    // over two runs.
    std::shared_ptr<Guarded<VadStatus>> status = std::make_shared<Guarded<VadStatus>>();
    std::shared_ptr<Guarded<VadConfig>> config = std::make_shared<Guarded<VadConfig>>();
    std::shared_ptr<Handed> handed = std::make_shared<Handed>();

    void run(uint32_t rate, const std::vector<float>& samples) {
        VadWorkerContext ctx;
        ctx.app = &t.app;
        // Room for five seconds at the device rate, 240000 samples at 48 kHz. The pushes below do
        // not check for a full ring, so the input has to be shorter than that.
        ctx.ring = std::make_shared<audio::SampleRing>(static_cast<size_t>(rate) * 5);
        for (float s : samples) ctx.ring->push(s);
        ctx.stop_flag = std::make_shared<audio::StopSignal>();
        ctx.stop_flag->store(true);
        ctx.status = status;
        ctx.config = config;
        ctx.device_rate = rate;
        ctx.handoff = recording_handoff(handed);
        // Runs on the calling thread and returns when the worker is done, so a test can look at
        // the results straight away.
        run_vad_worker(std::move(ctx));
    }
};

}  // namespace

TEST(VadMaths, DeviceFrameLengthsAndDecimation) {
    // A frame is 20 ms rounded up to whole samples: 11025 Hz gives 220.5 and so 221.
    const std::pair<uint32_t, size_t> lengths[] = {{16000, 320}, {44100, 882}, {48000, 960}, {22050, 441},
                                                   {11025, 221}, {8000, 160},  {96000, 1920}, {384000, 7680}};
    for (auto [rate, n] : lengths) EXPECT_EQ(vad_device_frame_length(rate), n) << rate;
    // The double arithmetic of ceil(320 / (16000 / rate)) lands on the exact ceiling at the usual
    // rates (at odd ones such as 10550 Hz it gives one more).
    for (uint32_t rate : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 64000u, 88200u,
                          96000u, 176400u, 192000u, 352800u, 384000u}) {
        // Adding 15999 before the integer division rounds up: at 11025 Hz, (3528000 + 15999) /
        // 16000 = 221.
        uint64_t exact = (320ull * rate + 15999) / 16000;
        ASSERT_EQ(vad_device_frame_length(rate), exact) << rate;
    }
    for (size_t i = 0; i < 320; ++i) {
        // The step is 44100 / 16000 = 2.75625 device samples. The last index, 319, maps to 879,
        // which is still inside the 882-sample frame.
        EXPECT_EQ(vad_decimation_index(i, 44100), static_cast<size_t>(std::floor(i * 2.75625))) << i;
        EXPECT_EQ(vad_decimation_index(i, 48000), i * 3);
        // Below 16 kHz the indices repeat: at 8 kHz each device sample is used twice.
        EXPECT_EQ(vad_decimation_index(i, 8000), i / 2);
    }
}

TEST(VadInputCallback, MonoAsIsStereoAsTheMeanOfWholeFrames) {
    struct Case {
        const char* what;
        uint16_t channels;
        std::vector<float> in;
        std::vector<float> out;
    };
    // Samples left over after the last whole frame are dropped, whatever the channel count: four
    // samples in three channels make one frame, and the 1.0 is discarded.
    const std::vector<Case> cases = {
        {"mono", 1, {0.1f, -0.2f, 0.3f}, {0.1f, -0.2f, 0.3f}},
        {"stereo mean", 2, {0.5f, -0.5f, 1.0f, 0.0f}, {0.0f, 0.5f}},
        {"stereo, odd length drops the last sample", 2, {0.2f, 0.4f, 0.9f}, {0.3f}},
        {"three channels", 3, {0.3f, 0.3f, 0.3f, 1.0f}, {0.3f}},
        {"empty", 2, {}, {}},
    };
    for (const auto& c : cases) {
        audio::SampleRing ring(16);
        vad_input_callback(c.in, c.channels, ring);
        std::vector<float> got(ring.read_available());
        ring.pop(got.data(), got.size());
        // The size is asserted first, because the loop below indexes the expected values by the
        // received length.
        ASSERT_EQ(got.size(), c.out.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << c.what;
    }
}

TEST(VadInputCallback, AFullRingKeepsTheOlderSamples) {
    audio::SampleRing ring(4);
    // Six samples meet four free slots: the callback drops the newest ones instead of overwriting
    // what is already queued.
    vad_input_callback(std::vector<float>{1, 2, 3, 4, 5, 6}, 1, ring);
    std::vector<float> got(4);
    ring.pop(got.data(), 4);
    EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4}));
    // The two samples that did not fit are gone: once read empty, the ring yields only what
    // comes after.
    EXPECT_EQ(ring.read_available(), 0u);
    vad_input_callback(std::vector<float>{7}, 1, ring);
    float next = 0;
    ASSERT_EQ(ring.pop(&next, 1), 1u);
    EXPECT_EQ(next, 7.0f);
}

TEST(VadWorker, KFramesGive320KSamplesAtEveryRate) {
    for (uint32_t rate : {16000u, 44100u, 48000u, 8000u}) {
        const size_t n = vad_device_frame_length(rate);
        const size_t k = 7;
        // At 48 kHz this is 7 * 960 + 480 = 7200 samples; the last 480 never fill a frame and must
        // not show up in the counts below.
        std::vector<float> samples(n * k + n / 2);  // plus half a frame that never becomes one
        // The ramp restarts at each frame, so a value tells its position within the frame, and the
        // output shows which device sample was picked. At 48 kHz output sample 10 must be 30 /
        // 10000.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % n) / 10000.0f;
        WorkerRun w;
        w.run(rate, samples);
        // Seven frames still make a single utterance, with one start and one end.
        ASSERT_EQ(w.t.sink->names(),
                  (std::vector<std::string>{"vad:ready", "vad:speech-start", "vad:speech-end"}))
            << rate;
        Json end = w.t.sink->named("vad:speech-end")[0].payload();
        EXPECT_EQ(end["audio_samples"], 320 * k) << rate;
        ASSERT_EQ(w.handed->utterances.size(), 1u);
        const auto& u = w.handed->utterances[0];
        ASSERT_EQ(u.size(), 320 * k);
        // Each 16 kHz sample is the nearest-lower device sample of its frame.
        for (size_t i = 0; i < 320; ++i) {
            size_t j = rate == 16000 ? i : vad_decimation_index(i, rate);
            // The fourth frame is checked rather than the first, so an offset that builds up from
            // frame to frame would be noticed.
            ASSERT_FLOAT_EQ(u[320 * 3 + i], static_cast<float>(j) / 10000.0f) << rate << " " << i;
        }
        std::lock_guard lock(w.status->mutex);
        EXPECT_FALSE(w.status->value.is_speech);
        EXPECT_EQ(w.status->value.speech_segments_count, 1u);
    }
}

TEST(VadWorker, LevelsAndEventPayloadsInTheirKeyOrder) {
    WorkerRun w;
    // Two whole 48 kHz frames of a constant, whose RMS is the constant itself, so the level can be
    // compared exactly.
    std::vector<float> samples(960 * 2, 0.5f);
    w.run(48000, samples);
    auto events = w.t.sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload_json, R"({"model":"energy_vad"})");
    Json start = events[1].payload();
    std::vector<std::string> start_keys;
    for (auto& [k, v] : start.items()) start_keys.push_back(k);
    // The start event lists its keys in this order while the end event below has them
    // alphabetically. Both orders are part of what is checked, so neither may be rearranged to
    // match the other.
    EXPECT_EQ(start_keys, (std::vector<std::string>{"event_type", "timestamp", "duration_ms", "audio_level"}));
    EXPECT_EQ(start["event_type"], "speech_start");
    EXPECT_TRUE(start["duration_ms"].is_null());
    EXPECT_EQ(start["audio_level"].get<double>(), 0.5);
    Json end = events[2].payload();
    std::vector<std::string> end_keys;
    for (auto& [k, v] : end.items()) end_keys.push_back(k);
    EXPECT_EQ(end_keys,
              (std::vector<std::string>{"audio_level", "audio_samples", "duration_ms", "event_type", "timestamp"}));
    EXPECT_EQ(end["event_type"], "speech_end_manual_stop");
    EXPECT_EQ(end["audio_samples"], 640);
    // Equal timestamps are allowed, since both events can fall within the same clock tick.
    EXPECT_GE(end["timestamp"].get<uint64_t>(), start["timestamp"].get<uint64_t>());
    std::lock_guard lock(w.status->mutex);
    EXPECT_FLOAT_EQ(w.status->value.audio_level, 0.5f);
    EXPECT_FLOAT_EQ(w.status->value.current_probability, 0.5f);
}

TEST(VadWorker, SixteenKilohertzLevelEqualsProbability) {
    WorkerRun w;
    std::vector<float> samples(320);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.1f) * 0.3f;
    w.run(16000, samples);
    std::lock_guard lock(w.status->mutex);
    // At 16 kHz the device frame already has 320 samples, so there is nothing to decimate and the
    // two figures must agree exactly, not just nearly.
    EXPECT_EQ(w.status->value.audio_level, w.status->value.current_probability);
}

TEST(VadWorker, AStopBeforeOneWholeFrameEmitsOnlyReady) {
    WorkerRun w;
    // One sample short of the 960 that make a frame at 48 kHz, so no segment opens: no start or
    // end event, no handoff and no count.
    w.run(48000, std::vector<float>(959, 0.2f));
    EXPECT_EQ(w.t.sink->names(), (std::vector<std::string>{"vad:ready"}));
    EXPECT_TRUE(w.handed->utterances.empty());
    EXPECT_EQ(w.status->value.speech_segments_count, 0u);
}

TEST(VadWorker, SilenceIsStillFlushedAndRunsAreCounted) {
    WorkerRun w;
    w.config->value.language = "de";
    // One frame of pure zeros. The worker applies no loudness threshold, so even silence opens a
    // segment and is handed over at the stop.
    w.run(44100, std::vector<float>(882, 0.0f));
    w.run(44100, std::vector<float>(882 * 2, 0.0f));
    EXPECT_EQ(w.t.sink->named("vad:speech-start").size(), 2u);
    Json end = w.t.sink->named("vad:speech-end")[0].payload();
    EXPECT_EQ(end["audio_level"].get<double>(), 0.0);
    ASSERT_EQ(w.handed->utterances.size(), 2u);
    EXPECT_EQ(w.handed->utterances[1].size(), 640u);
    EXPECT_EQ(w.handed->configs[0].language, "de") << "the handoff gets a copy of the configuration";
    // Both runs share the status, so the count adds up to two instead of starting again.
    EXPECT_EQ(w.status->value.speech_segments_count, 2u);
}

TEST(VadWorker, SamplesArrivingWhileRunningAreFramedAndTheStopDrainsTheRest) {
    TestApp t;
    auto handed = std::make_shared<Handed>();
    VadWorkerContext ctx;
    ctx.app = &t.app;
    ctx.ring = std::make_shared<audio::SampleRing>(48000 * 5);
    ctx.stop_flag = std::make_shared<audio::StopSignal>();
    ctx.status = std::make_shared<Guarded<VadStatus>>();
    ctx.config = std::make_shared<Guarded<VadConfig>>();
    ctx.device_rate = 48000;
    ctx.handoff = recording_handoff(handed);
    // The test keeps its own pointers to the ring, flag and status, because the thread works on a
    // copy of the context and moves that copy into the worker.
    auto ring = ctx.ring;
    auto flag = ctx.stop_flag;
    auto status = ctx.status;
    std::thread worker([ctx]() mutable { run_vad_worker(std::move(ctx)); });
    ASSERT_TRUE(t.sink->wait_for("vad:ready"));
    // Three whole frames, enough to open the segment while the stop flag is still down.
    for (int i = 0; i < 960 * 3; ++i) ring->push(0.25f);
    ASSERT_TRUE(t.sink->wait_for("vad:speech-start"));
    {
        std::lock_guard lock(status->mutex);
        EXPECT_TRUE(status->value.is_speech);
    }
    // Fifty frames at once, then the stop: none of them is lost.
    for (int i = 0; i < 960 * 50; ++i) ring->push(0.25f);
    // Raised only after the last push, so everything is in the ring when the worker sees the stop
    // and drains it. The 48000 samples fit easily in the 240000 slots.
    flag->store(true);
    worker.join();
    ASSERT_EQ(handed->utterances.size(), 1u);
    // The 3 early frames and the 50 late ones form one utterance of 53 * 320 = 16960 samples.
    EXPECT_EQ(handed->utterances[0].size(), 320u * 53);
}

TEST(VadState, StopWhileIdleResetsTheStatusAndKeepsTheCount) {
    VadNativeState state(VadConfig{});
    {
        std::lock_guard lock(state.status->mutex);
        // Every field gets a value that differs from its idle one, so a field the stop forgot to
        // reset would show.
        state.status->value = VadStatus{true, true, 0.4f, 3, 0.7f};
    }
    stop_vad_pipeline(state);
    EXPECT_TRUE(state.stop_flag->load());
    std::lock_guard lock(state.status->mutex);
    EXPECT_FALSE(state.status->value.is_running);
    EXPECT_FALSE(state.status->value.is_speech);
    EXPECT_EQ(state.status->value.current_probability, 0.0f);
    EXPECT_EQ(state.status->value.audio_level, 0.0f);
    EXPECT_EQ(state.status->value.speech_segments_count, 3u);
}

TEST(VadCommands, StatusAndConfigure) {
    TestApp t;
    LogCapture logs;
    auto state = std::make_shared<VadNativeState>(VadConfig{});
    state->config->value.api_url = "https://stt.example/api/v1/voice/transcribe";
    state->config->value.api_key = "key-1";
    t.app.manage(state);
    auto find = [](std::string_view name) { return test_support::find_command(vad_native_commands(), name); };
    auto inv = make_invocation(t.app, "vad_native_status");
    auto status = find("vad_native_status")(inv);
    ASSERT_TRUE(status);
    EXPECT_EQ(dump_json(*status),
              R"({"is_running":false,"is_speech":false,"current_probability":0.0,"speech_segments_count":0,"audio_level":0.0})");

    auto none = make_invocation(t.app, "vad_configure");
    ASSERT_TRUE(find("vad_configure")(none));
    EXPECT_TRUE(logs.contains("[VadNative] Config updated: lang=en, mode=raw, silence=0ms, local=false, model=base.en"));

    auto some = make_invocation(t.app, "vad_configure",
                                Json{{"language", "fr"},     {"outputMode", "polished"}, {"silenceThresholdMs", 800},
                                     {"useLocal", true},     {"whisperModel", "small"},   {"prompt", nullptr}});
    ASSERT_TRUE(find("vad_configure")(some));
    EXPECT_TRUE(
        logs.contains("[VadNative] Config updated: lang=fr, mode=polished, silence=800ms, local=true, model=small"));
    std::lock_guard lock(state->config->mutex);
    EXPECT_EQ(state->config->value.prompt, "");
    EXPECT_EQ(state->config->value.api_url, "https://stt.example/api/v1/voice/transcribe");
    EXPECT_EQ(state->config->value.api_key, "key-1");

    auto bad = make_invocation(t.app, "vad_configure", Json{{"silenceThresholdMs", -5}});
    EXPECT_FALSE(find("vad_configure")(bad));
}

TEST(VadCommands, SetModeWritesTheShortcutVoiceModeUnderItsLock) {
    TestApp t;
    LogCapture logs;
    auto shortcuts = std::make_shared<ShortcutState>();
    t.app.manage(shortcuts);
    const CommandEntry* set_mode = test_support::find_entry(vad_native_commands(), "vad_set_mode");
    ASSERT_NE(set_mode, nullptr);
    auto on = make_invocation(t.app, "vad_set_mode", Json{{"enabled", true}});
    EXPECT_EQ(*set_mode->body(on), Json(true));
    EXPECT_TRUE(shortcuts->vad_mode);
    EXPECT_TRUE(logs.contains("[VadNative] VAD mode set to: true"));
    auto off = make_invocation(t.app, "vad_set_mode", Json{{"enabled", false}});
    EXPECT_TRUE(set_mode->body(off));
    EXPECT_FALSE(shortcuts->vad_mode);
    EXPECT_FALSE(shortcuts->vad_active) << "the press handler's own flags stay";

    // The lock is the registry lock: a holder of it delays the write.
    std::unique_lock held(shortcuts->mutex);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        auto inv = make_invocation(t.app, "vad_set_mode", Json{{"enabled", true}});
        (void)set_mode->body(inv);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    held.unlock();
    writer.join();
    EXPECT_TRUE(shortcuts->vad_mode);

    auto missing = make_invocation(t.app, "vad_set_mode");
    EXPECT_FALSE(set_mode->body(missing));
    auto wrong = make_invocation(t.app, "vad_set_mode", Json{{"enabled", "yes"}});
    EXPECT_FALSE(set_mode->body(wrong));
}
