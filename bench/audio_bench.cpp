// Audio benchmarks, run by hand against the test PulseAudio (source .ci/pulse-setup.sh first):
//
//   bench_audio ptt-latency [n]    stop-to-result time of a 5 s push-to-talk utterance against a
//                                  fake endpoint that answers at once, over the bare upload of
//                                  the same samples (target: ratio <= 1.3)
//   bench_audio ptt-cpu [s]        CPU of push-to-talk capturing 48 kHz stereo, over wall time,
//                                  less the idle process (target: under 2% of one core)
//   bench_audio recorder [s]       the same for the recorder writing 16 kHz WAV, and the samples
//                                  its ring dropped (targets: under 2%, none dropped; 60 s)
//   bench_audio system [s]         machine-sound capture: ALSA overruns (target: none; 60 s)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "../tests/unit/audio_test_support.hpp"
#include "audio/stream.hpp"
#include "commands/native_audio.hpp"
#include "commands/system_audio.hpp"
#include "commands/vad_native.hpp"
#include "fakes/stt_server.hpp"

using namespace corvanta;
using namespace corvanta::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU share of one core while `seconds` pass, measured around `hold`.
template <class Hold>
double cpu_share(double seconds, Hold&& hold) {
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    hold(seconds);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (cpu_seconds() - c0) / wall;
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

CommandBody find(std::span<const CommandEntry> table, std::string_view name) {
    for (const auto& e : table) {
        if (e.name == name) return e.body;
    }
    return nullptr;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int ptt_latency(int runs) {
    fakes::FakeServer server;
    server.reply(fakes::reply(200, R"({"text":"ok"})"));
    TestApp t;
    auto state = std::make_shared<VadNativeState>(VadConfig{});
    state->config->value.api_url = server.url("/api/v1/voice/transcribe");
    t.app.manage(state);
    Clock::time_point handed;
    state->handoff = [&handed](App& app, VadConfig config, std::vector<float> samples, uint64_t ts, uint64_t dur) {
        handed = Clock::now();
        start_utterance_transcription(app, std::move(config), std::move(samples), ts, dur);
    };
    std::vector<double> pipeline, to_handoff, bare;
    for (int run = 0; run < runs; ++run) {
        auto start = make_invocation(t.app, "vad_native_start");
        if (!find(vad_native_commands(), "vad_native_start")(start)) return 1;
        sleep_seconds(5.0);
        auto t0 = Clock::now();
        auto stop = make_invocation(t.app, "vad_native_stop");
        (void)find(vad_native_commands(), "vad_native_stop")(stop);
        if (!t.sink->wait_for("vad:transcription-result", static_cast<size_t>(run) + 1, 30000ms)) return 1;
        pipeline.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        to_handoff.push_back(std::chrono::duration<double>(handed - t0).count());

        Json end = t.sink->named("vad:speech-end").back().payload();
        std::vector<float> samples(end["audio_samples"].get<size_t>(), 0.01f);
        VadConfig config;
        config.api_url = server.url("/api/v1/voice/transcribe");
        auto b0 = Clock::now();
        (void)send_transcription_request(samples, config);
        bare.push_back(std::chrono::duration<double>(Clock::now() - b0).count());
    }
    std::printf("ptt-latency (median of %d): stop-to-result %.2f ms (%.2f ms of it to the handoff), bare upload "
                "%.2f ms, ratio %.2f (target <= 1.3)\n",
                runs, median(pipeline) * 1e3, median(to_handoff) * 1e3, median(bare) * 1e3,
                median(pipeline) / median(bare));
    return 0;
}

int ptt_cpu(double seconds) {
    double idle = cpu_share(seconds, sleep_seconds);
    TestApp t;
    audio::StreamConfig config{2, 48000};
    auto ring = std::make_shared<audio::SampleRing>(48000 * 5);
    auto stream = audio::Stream::open_input(
        audio::default_device(), config, [ring](std::span<const float> d) { vad_input_callback(d, 2, *ring); },
        [](const std::string& e) { std::fprintf(stderr, "stream error: %s\n", e.c_str()); });
    if (!stream) return 1;
    VadWorkerContext ctx;
    ctx.app = &t.app;
    ctx.ring = ring;
    ctx.stop_flag = std::make_shared<audio::StopSignal>();
    ctx.status = std::make_shared<Guarded<VadStatus>>();
    ctx.config = std::make_shared<Guarded<VadConfig>>();
    ctx.device_rate = 48000;
    ctx.handoff = [](App&, VadConfig, std::vector<float>, uint64_t, uint64_t) {};
    auto flag = ctx.stop_flag;
    double busy = cpu_share(seconds, [&](double s) {
        (*stream)->play();
        std::thread worker([ctx]() mutable { run_vad_worker(std::move(ctx)); });
        sleep_seconds(s);
        stream->reset();
        flag->store(true);
        worker.join();
    });
    std::printf("ptt-cpu: %.2f%% of one core capturing 48 kHz stereo (idle %.2f%%, net %.2f%%, target < 2%%); "
                "ring dropped %llu\n",
                busy * 100, idle * 100, (busy - idle) * 100, static_cast<unsigned long long>(ring->dropped()));
    return 0;
}

int recorder(double seconds) {
    double idle = cpu_share(std::min(seconds, 10.0), sleep_seconds);
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("corvanta-bench-" + std::to_string(::getpid()) + ".wav");
    auto ring = std::make_shared<audio::SampleRing>(480000);
    auto level = std::make_shared<RecorderLevel>();
    audio::StreamConfig config{2, 48000};
    auto stream = audio::Stream::open_input(
        audio::default_device(), config,
        [ring, level](std::span<const float> d) { recorder_input_callback(d, 2, *ring, *level); },
        [](const std::string& e) { std::fprintf(stderr, "stream error: %s\n", e.c_str()); });
    auto converter = audio::Resampler::create(48000, 16000);
    auto writer = audio::WavWriter::create_new(file, 16000, 1);
    if (!stream || !converter || !writer) return 1;
    RecorderPipeline pipeline(std::move(converter).value(), ring, std::move(writer).value());
    std::atomic<bool> stop{false};
    double busy = cpu_share(seconds, [&](double s) {
        (*stream)->play();
        std::thread thread([&] { (void)pipeline.run(stop); });
        sleep_seconds(s);
        stream->reset();
        stop.store(true);
        thread.join();
    });
    std::printf("recorder: %.2f%% of one core for 48 kHz stereo to 16 kHz WAV over %.0f s (idle %.2f%%, net %.2f%%, "
                "target < 2%%); ring dropped %llu samples (target 0)\n",
                busy * 100, seconds, idle * 100, (busy - idle) * 100,
                static_cast<unsigned long long>(ring->dropped()));
    std::filesystem::remove(file);
    return 0;
}

int system_capture(double seconds) {
    TestApp t;
    auto state = std::make_shared<SystemAudioState>();
    t.app.manage(state);
    auto start = make_invocation(t.app, "system_audio_start");
    auto started = find(system_audio_commands(), "system_audio_start")(start);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    sleep_seconds(seconds);
    uint64_t xruns = 0;
    {
        std::lock_guard lock(state->streams.mutex);
        for (auto& s : state->streams.list) xruns += s->xrun_count();
    }
    auto stop = make_invocation(t.app, "system_audio_stop");
    (void)find(system_audio_commands(), "system_audio_stop")(stop);
    std::printf("system: %llu overruns in %.0f s of monitor capture at %u Hz (target 0); %zu frames emitted\n",
                static_cast<unsigned long long>(xruns), seconds, (*started)["sample_rate"].get<unsigned>(),
                t.sink->named("system-audio-frame").size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "needs the test PulseAudio: source .ci/pulse-setup.sh\n");
        return 2;
    }
    std::string what = argc > 1 ? argv[1] : "";
    double seconds = argc > 2 ? std::atof(argv[2]) : 0;
    LogCapture quiet;
    if (what == "ptt-latency") return ptt_latency(seconds > 0 ? static_cast<int>(seconds) : 5);
    if (what == "ptt-cpu") return ptt_cpu(seconds > 0 ? seconds : 10);
    if (what == "recorder") return recorder(seconds > 0 ? seconds : 60);
    if (what == "system") return system_capture(seconds > 0 ? seconds : 60);
    std::fprintf(stderr, "usage: bench_audio ptt-latency [n] | ptt-cpu [s] | recorder [s] | system [s]\n");
    return 2;
}
