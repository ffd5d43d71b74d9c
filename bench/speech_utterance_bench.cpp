// Host overhead of one push-to-talk utterance: from handing 10 s of 16 kHz samples to the
// transcription path until "vad:transcription-result" is emitted, against a loopback
// speech-to-text fake that answers at once, compared with a bare libcurl upload of the same WAV
// bytes to the same fake, at the same URL, in the same run. Both arms start with a fresh
// connection (the fake closes each after one request) and read the reply the same way; the bare
// arm sends the prepared bytes without copying them, as the host does. The arms alternate in
// which goes first; warm-up rounds are not counted. Prints the per-round ratio (median, min, max;
// target <= 1.3).
//
// With --page (needs a display) the same is measured as the page sees it: the page asks over the
// "ipc" scheme for the utterance to be handed over and waits for "vad:transcription-result"
// delivered in the page through the real event path; the baseline is the bare upload of the same
// bytes that the page asks for over the same scheme, run off the main thread. Both are timed at the
// native arrival of the page's requests; arms alternate, the first pair is dropped.
//
//   bench_speech_utterance [--page] [rounds]   (default 100; with --page 20)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bare_speech_upload.hpp"
#include "bench_stats.hpp"
#include "page_host.hpp"
#include "commands/vad_types.hpp"
#include "fakes/stt_server.hpp"
#include "shell/core/app.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when the result event is emitted (the end of the host path), so that the time the
// waiting thread takes to wake up is not counted.
class ResultSink : public EventSink {
public:
    void post(std::string event, std::string) override {
        if (event != "vad:transcription-result" && event != "vad:transcription-error") return;
        auto now = Clock::now();
        {
            std::lock_guard lock(mutex_);
            ++results_;
            last_ = now;
            if (event == "vad:transcription-error") ++errors_;
        }
        cv_.notify_all();
    }
    // Waits for the n-th result and returns when it was emitted.
    Clock::time_point wait_for(int n) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return results_ >= n; });
        return last_;
    }
    int errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int results_ = 0;
    int errors_ = 0;
    Clock::time_point last_{};
};

constexpr const char* kPage = R"JS(
  const rounds = ROUNDS;
  for (let r = -1; r < rounds; r++) {  // round -1 warms up
    const arms = (r + 1) % 2 ? ['bare', 'host'] : ['host', 'bare'];
    for (const arm of arms) {
      if (arm === 'host') {
        const result = new Promise((resolve) => { pending = resolve; });
        await mark('handoff#' + r);
        await fetch('ipc://localhost/__bench/handoff', {method: 'POST', body: ''});
        await result;
        await mark('result#' + r);
      } else {
        await bareUpload(r);
      }
    }
  }
)JS";

int page_arms(int rounds, const std::string& url, const std::vector<float>& samples, const std::vector<uint8_t>& wav,
              const VadConfig& vad) {
    std::string page = std::string(bench::kBareArmPage) + kPage;
    page.replace(page.find("ROUNDS"), 6, std::to_string(rounds));
    // The worker hands over its own buffer: the copies are made before any clock starts.
    auto buffers = std::make_shared<std::vector<std::vector<float>>>(static_cast<size_t>(rounds) + 1, samples);
    bench::PageHost host;
    host.bench_request = [&, buffers, next = size_t{0}](WebKitURISchemeRequest* request,
                                                        const std::string& uri) mutable {
        if (uri.find("/__bench/handoff") != std::string::npos) {
            // Handed over from a thread of its own, as the push-to-talk worker does.
            std::vector<float>* buffer = next < buffers->size() ? &(*buffers)[next++] : nullptr;
            host.answer_off_main(request, [&host, &vad, buffer] {
                if (!buffer) return std::string("false");
                start_utterance_transcription(host.app(), vad, std::move(*buffer), 1, 10000);
                return std::string("true");
            });
            return;
        }
        host.answer_off_main(request, [&] {
            (void)bench::bare_speech_upload(url, wav, "bench");
            return std::string("true");
        });
    };
    if (!host.run(page)) return 1;
    auto [to_result, bare] = host.paired_spans(rounds, "handoff", "result", "upload", "uploaded");
    std::printf("utterance of 10 s (%zu WAV bytes), %d rounds, as the page sees it\n", wav.size(), rounds);
    bench::print_baseline("a bare libcurl upload of the same WAV bytes to the same fake, asked for by the page over the "
                          "same scheme and run off the main thread; arms alternate, first pair dropped");
    bench::print_ratio("handoff to result event in the page / bare upload seen by the page", to_result, bare, "ms",
                       "<= 1.3");
    std::fflush(stdout);
    _exit(0);  // the App and its windows end with the process
}

}  // namespace

int main(int argc, char** argv) {
    const bool page = bench::take_flag(argc, argv, "--page");
    int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : page ? 20 : 100;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fakes::FakeServer server;
    server.reply(fakes::reply(200, R"({"text":"ok","processed_text":"Ok."})"));
    std::string url = server.url("/api/v1/voice/transcribe");

    auto sink = std::make_shared<ResultSink>();
    auto config = std::make_shared<AppConfig>();
    App app(config);
    app.set_event_sink(sink);

    std::vector<float> samples(160000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f * std::sin(static_cast<float>(i) * 0.07f);
    std::vector<uint8_t> wav = encode_wav_pcm16(samples);
    VadConfig vad;
    vad.api_url = url;
    vad.api_key = "bench";

    if (page) return page_arms(rounds, url, samples, wav, vad);

    std::vector<double> host, bare;
    int done = 0;
    auto host_round = [&] {
        // The worker hands over its own buffer: the copy is made before the clock starts.
        std::vector<float> utterance = samples;
        VadConfig copy = vad;
        auto start = Clock::now();
        start_utterance_transcription(app, std::move(copy), std::move(utterance), 1, 10000);
        auto emitted = sink->wait_for(++done);
        return std::chrono::duration<double, std::milli>(emitted - start).count();
    };
    for (int i = -5; i < rounds; ++i) {  // five warm-up rounds
        double h = 0, b = 0;
        if (i % 2 == 0) {
            h = host_round();
            b = bench::bare_speech_upload(url, wav, "bench");
        } else {
            b = bench::bare_speech_upload(url, wav, "bench");
            h = host_round();
        }
        if (i == -1) {
            // Both arms send the same file.
            for (const auto& r : server.requests()) {
                const auto* file = r.part("file");
                if (!file || file->content != std::string(wav.begin(), wav.end())) {
                    std::fprintf(stderr, "the arms sent different files\n");
                    return 1;
                }
            }
        }
        if (i >= 0) {
            host.push_back(h);
            bare.push_back(b);
        }
    }
    std::printf("utterance of 10 s (%zu WAV bytes), %d rounds%s\n", wav.size(), rounds,
                sink->errors() ? "  [errors seen]" : "");
    bench::print_baseline("a bare libcurl upload of the same WAV bytes to the same fake, fresh connection each, arms "
                          "alternating");
    bench::print_ratio("handoff to result event / bare upload", host, bare, "ms", "<= 1.3");
    return sink->errors() ? 1 : 0;
}
