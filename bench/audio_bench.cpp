// Audio benchmarks, run by hand against the test PulseAudio (source .ci/pulse-setup.sh first):
//
//   bench_audio ptt-latency [n]    stop-to-result time of a 5 s push-to-talk utterance against a
//                                  fake endpoint that answers at once, over a bare libcurl upload
//                                  of the same WAV bytes (target: ratio <= 1.3; n runs of two
//                                  5 s sessions each, default 10)
//   bench_audio ptt-page [n]       the same stop-to-result as the page sees it: the page calls
//                                  vad_native_start and, 5 s later, vad_native_stop through the
//                                  real IPC and waits for "vad:transcription-result" delivered in
//                                  the page; the baseline is a bare libcurl upload of the same WAV
//                                  bytes that the page asks for over the same scheme after the
//                                  same 5 s of capture. Both ends are timed at the native arrival
//                                  of the page's requests (one extra page trip in each arm); the
//                                  arms alternate, the first pair is dropped. Needs a display.
//   bench_audio ptt-cpu [s] [n]    CPU of push-to-talk capturing at the default input's own rate
//                                  and channels (as its start picks them), over wall time, less
//                                  the same process idle for the same time; n runs (default 3),
//                                  idle and capture alternating in which goes first (target:
//                                  under 2% of one core). The sound client's own thread wakes
//                                  for every chunk the server sends, and the server's chunk size
//                                  follows the lowest latency any stream asks of the microphone:
//                                  the test server's 20 ms keep-alive makes over 200 a second.
//                                  Run it also with CORVANTA_TEST_MIC_LATENCY_MS=200, which
//                                  stands for a microphone with no low-latency player behind it.
//   bench_audio recorder [s]       the same for the recorder writing 16 kHz WAV, and how many
//                                  samples the file lacks of what the device delivered (a full
//                                  ring drops them silently; targets: under 2%, none; 60 s)
//   bench_audio system [s]         machine-sound capture: ALSA overruns (target: none; 60 s)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../tests/unit/audio_support.hpp"
#include "bare_speech_upload.hpp"
#include "bench_stats.hpp"
#include "commands/vad_types.hpp"
#include "page_host.hpp"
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

// Forwards every event to the recording sink and notes when each result event was emitted, so
// that the end of the measured path is the emission, not the moment the benchmark's thread
// (still inside the stop command while the device connection closes) gets to look.
class TimedSink : public EventSink {
public:
    explicit TimedSink(std::shared_ptr<RecordingSink> inner) : inner_(std::move(inner)) {}
    void post(std::string event, std::string payload_json) override {
        if (event == "vad:transcription-result") {
            std::lock_guard lock(mutex_);
            results_.push_back(Clock::now());
        }
        inner_->post(std::move(event), std::move(payload_json));
    }
    Clock::time_point result_at(size_t i) {
        std::lock_guard lock(mutex_);
        return results_.at(i);
    }

private:
    std::shared_ptr<RecordingSink> inner_;
    std::mutex mutex_;
    std::vector<Clock::time_point> results_;
};

// Each run has two push-to-talk sessions of 5 s of capture each.
//  - Host arm: the time from calling `vad_native_stop` to the emission of
//    "vad:transcription-result".
//  - Baseline: a second session whose utterance goes nowhere; after the same 5 s of capture, and
//    while it still runs, the bare libcurl upload of the very WAV bytes the fake received in the
//    host arm, to the same URL with the same token. Both uploads thus meet the fake (and the
//    machine) after the same idle time; an upload right after the host arm, with everything
//    warm, is printed too.
// The first run warms up and is not counted.
int ptt_latency(int runs) {
    fakes::FakeServer server;
    server.reply(fakes::reply(200, R"({"text":"ok"})"));
    const std::string url = server.url("/api/v1/voice/transcribe");
    const std::string token = "bench";
    TestApp t;
    auto timed = std::make_shared<TimedSink>(t.sink);
    t.app.set_event_sink(timed);
    auto state = std::make_shared<VadNativeState>(VadConfig{});
    state->config->value.api_url = url;
    state->config->value.api_key = token;
    t.app.manage(state);
    Clock::time_point handed;
    const UtteranceHandoff to_speech = [&handed](App& app, VadConfig config, std::vector<float> samples, uint64_t ts,
                                                 uint64_t dur) {
        handed = Clock::now();
        start_utterance_transcription(app, std::move(config), std::move(samples), ts, dur);
    };
    const UtteranceHandoff nowhere = [](App&, VadConfig, std::vector<float>, uint64_t, uint64_t) {};
    auto session = [&](const UtteranceHandoff& handoff, auto&& before_stop) {
        state->handoff = handoff;
        auto start = make_invocation(t.app, "vad_native_start");
        if (!find_command(vad_native_commands(), "vad_native_start")(start)) return false;
        sleep_seconds(5.0);
        before_stop();
        auto stop = make_invocation(t.app, "vad_native_stop");
        (void)find_command(vad_native_commands(), "vad_native_stop")(stop);
        return true;
    };

    std::vector<double> pipeline, to_handoff, stop_command, bare, bare_warm;
    for (int run = -1; run < runs; ++run) {
        const size_t index = static_cast<size_t>(run + 1);
        Clock::time_point t0, returned;
        if (!session(to_speech, [&] { t0 = Clock::now(); })) return 1;
        returned = Clock::now();
        if (!t.sink->wait_for("vad:transcription-result", index + 1, 30000ms)) return 1;
        const double total = std::chrono::duration<double>(timed->result_at(index) - t0).count();
        const double to_hand = std::chrono::duration<double>(handed - t0).count();
        const double stop_cmd = std::chrono::duration<double>(returned - t0).count();

        const auto last = server.last_request();
        const auto* file = last.part("file");
        if (!file) return 1;
        const std::vector<uint8_t> wav(file->content.begin(), file->content.end());
        const double warm = bench::bare_speech_upload(url, wav, token) / 1e3;
        double b = 0;
        if (!session(nowhere, [&] { b = bench::bare_speech_upload(url, wav, token) / 1e3; })) return 1;
        if (run < 0) continue;
        pipeline.push_back(total);
        to_handoff.push_back(to_hand);
        stop_command.push_back(stop_cmd);
        bare.push_back(b);
        bare_warm.push_back(warm);
    }
    for (auto* v : {&pipeline, &to_handoff, &stop_command, &bare, &bare_warm})
        for (double& x : *v) x *= 1e3;  // ms
    bench::print_spread("ptt-latency, stop to the handoff", to_handoff, "ms");
    bench::print_spread("ptt-latency, stop command returns", stop_command, "ms");
    bench::print_baseline("a bare libcurl upload of the same WAV bytes to the same fake, while a second session has "
                          "captured the same 5 s");
    bench::print_ratio("ptt-latency, stop to result emitted / bare upload", pipeline, bare, "ms", "<= 1.3");
    bench::print_baseline("the same bare upload right after the host arm, all warm");
    bench::print_ratio("ptt-latency, stop to result emitted / warm bare upload", pipeline, bare_warm, "ms");
    return 0;
}

constexpr const char* kPttPage = R"JS(
  const runs = RUNS;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Round -1 warms up; even rounds run the host arm first (the bare arm needs its WAV bytes).
  for (let r = -1; r < runs; r++) {
    const arms = (r + 1) % 2 ? ['bare', 'host'] : ['host', 'bare'];
    for (const arm of arms) {
      await ipc.invoke('vad_native_start');
      await sleep(5000);
      const result = new Promise((resolve) => { pending = resolve; });
      if (arm === 'host') {
        await mark('stop#' + r);
        ipc.invoke('vad_native_stop');
        await result;
        await mark('result#' + r);
      } else {
        await bareUpload(r);
        await ipc.invoke('vad_native_stop');
        await result;  // that session's own utterance, not measured
      }
    }
  }
)JS";

int ptt_page(int runs) {
    fakes::FakeServer server;
    server.reply(fakes::reply(200, R"({"text":"ok"})"));
    const std::string url = server.url("/api/v1/voice/transcribe");
    const std::string token = "bench";
    setenv("WHISPER_API_URL", url.c_str(), 1);
    setenv("WHISPER_API_KEY", token.c_str(), 1);
    std::string page = std::string(bench::kBareArmPage) + kPttPage;
    page.replace(page.find("RUNS"), 4, std::to_string(runs));

    bench::PageHost host;
    host.before_window = [](App& app) { app.manage(VadNativeState::create_from_env()); };
    host.bench_request = [&](WebKitURISchemeRequest* request, const std::string&) {
        // The WAV bytes of the latest utterance the fake received.
        const auto last = server.last_request();
        const auto* file = last.part("file");
        std::vector<uint8_t> wav;
        if (file) wav.assign(file->content.begin(), file->content.end());
        host.answer_off_main(request, [wav = std::move(wav), &url, &token] {
            if (wav.empty()) return std::string("false");
            (void)bench::bare_speech_upload(url, wav, token);
            return std::string("true");
        });
    };
    if (!host.run(page)) return 1;
    auto [pipeline, bare] = host.paired_spans(runs, "stop", "result", "upload", "uploaded");
    bench::print_baseline("a bare libcurl upload of the same WAV bytes to the same fake, asked for by the page over the "
                          "same scheme after the same 5 s of capture; arms alternate, first pair dropped");
    bench::print_ratio("ptt-page, stop to result event in the page / bare upload seen by the page", pipeline, bare,
                       "ms", "<= 1.3");
    std::fflush(stdout);
    _exit(0);  // the App and its windows end with the process
}

int ptt_cpu(double seconds, int runs) {
    TestApp t;
    audio::Device device = audio::default_device();
    auto config = device.default_config(audio::Direction::Input);
    if (!config || config->sample_rate == 0) {
        std::fprintf(stderr, "no input config: %s\n", config ? "sample rate 0" : config.error().c_str());
        return 1;
    }
    const uint16_t channels = config->channels;
    std::vector<double> idle, busy, net;
    for (int run = 0; run < runs; ++run) {
        auto ring = std::make_shared<audio::SampleRing>(static_cast<size_t>(config->sample_rate) * 5);
        auto capture = [&] {
            auto stream = audio::Stream::open_input(
                device, *config, [ring, channels](std::span<const float> d) { vad_input_callback(d, channels, *ring); },
                [](const std::string& e) { std::fprintf(stderr, "stream error: %s\n", e.c_str()); });
            if (!stream) return -1.0;
            VadWorkerContext ctx;
            ctx.app = &t.app;
            ctx.ring = ring;
            ctx.stop_flag = std::make_shared<audio::StopSignal>();
            ctx.status = std::make_shared<Guarded<VadStatus>>();
            ctx.config = std::make_shared<Guarded<VadConfig>>();
            ctx.device_rate = config->sample_rate;
            ctx.handoff = [](App&, VadConfig, std::vector<float>, uint64_t, uint64_t) {};
            auto flag = ctx.stop_flag;
            return cpu_share(seconds, [&](double s) {
                (*stream)->play();
                std::thread worker([ctx]() mutable { run_vad_worker(std::move(ctx)); });
                sleep_seconds(s);
                stream->reset();
                flag->store(true);
                worker.join();
            });
        };
        double i = 0, b = 0;
        if (run % 2 == 0) {
            i = cpu_share(seconds, sleep_seconds);
            b = capture();
        } else {
            b = capture();
            i = cpu_share(seconds, sleep_seconds);
        }
        if (b < 0) return 1;
        idle.push_back(i * 100);
        busy.push_back(b * 100);
        net.push_back((b - i) * 100);
    }
    const char* mic_latency = std::getenv("CORVANTA_TEST_MIC_LATENCY_MS");
    bench::print_baseline(fmt::format("the same process sleeping for the same time (its idle CPU), runs alternating; "
                                      "the server's microphone runs at the {} ms latency of its keep-alive stream",
                                      mic_latency ? mic_latency : "(unknown)"));
    bench::print_spread(fmt::format("ptt-cpu, {} Hz x {} channels, capture", config->sample_rate, channels), busy,
                        "% of one core");
    bench::print_spread("ptt-cpu, idle", idle, "% of one core");
    bench::print_spread("ptt-cpu, capture less idle", net, "% of one core", "< 2");
    return 0;
}

int recorder(double seconds) {
    double idle = cpu_share(std::min(seconds, 10.0), sleep_seconds);
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("corvanta-bench-" + std::to_string(::getpid()) + ".wav");
    auto ring = std::make_shared<audio::SampleRing>(480000);
    auto level = std::make_shared<Guarded<float>>();
    audio::StreamConfig config{2, 48000};
    auto delivered = std::make_shared<std::atomic<uint64_t>>(0);  // device frames, at 48 kHz
    auto stream = audio::Stream::open_input(
        audio::default_device(), config,
        [ring, level, delivered](std::span<const float> d) {
            delivered->fetch_add(d.size() / 2, std::memory_order_relaxed);
            recorder_input_callback(d, 2, *ring, *level);
        },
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
    // The file keeps every delivered frame, resampled, unless the ring was full: the converter
    // is drained and flushed at the end, so only its rounding may differ by a sample or two.
    std::error_code ec;
    const auto file_bytes = std::filesystem::file_size(file, ec);
    const uint64_t written = !ec && file_bytes > 44 ? (file_bytes - 44) / 2 : 0;
    const uint64_t expected = delivered->load() / 3;
    std::printf("recorder: %.2f%% of one core for 48 kHz stereo to 16 kHz WAV over %.0f s (idle %.2f%%, net %.2f%%, "
                "target < 2%%); the file lacks %llu of %llu samples (target 0, give or take rounding)\n",
                busy * 100, seconds, idle * 100, (busy - idle) * 100,
                static_cast<unsigned long long>(expected > written ? expected - written : 0),
                static_cast<unsigned long long>(expected));
    std::filesystem::remove(file);
    return 0;
}

int system_capture(double seconds) {
    TestApp t;
    auto state = std::make_shared<SystemAudioState>();
    t.app.manage(state);
    auto start = make_invocation(t.app, "system_audio_start");
    auto started = find_command(system_audio_commands(), "system_audio_start")(start);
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
    (void)find_command(system_audio_commands(), "system_audio_stop")(stop);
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
    if (what == "ptt-latency") return ptt_latency(seconds > 0 ? static_cast<int>(seconds) : 10);
    if (what == "ptt-page") return ptt_page(seconds > 0 ? static_cast<int>(seconds) : 10);
    if (what == "ptt-cpu") return ptt_cpu(seconds > 0 ? seconds : 10, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
    if (what == "recorder") return recorder(seconds > 0 ? seconds : 60);
    if (what == "system") return system_capture(seconds > 0 ? seconds : 60);
    std::fprintf(stderr, "usage: bench_audio ptt-latency [n] | ptt-page [n] | ptt-cpu [s] [n] | recorder [s] | system [s]\n");
    return 2;
}
