// Host overhead of one push-to-talk utterance: from handing 10 s of 16 kHz samples to the
// transcription path until "vad:transcription-result" is emitted, against a loopback
// speech-to-text fake that answers at once, compared with a bare libcurl upload of the same WAV
// bytes to the same fake in the same run. Prints the medians and their ratio (target <= 1.3).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "commands/vad_types.hpp"
#include "fakes/stt_server.hpp"
#include "shell/app.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;

namespace {

class ResultSink : public EventSink {
public:
    void post(std::string event, std::string) override {
        if (event != "vad:transcription-result" && event != "vad:transcription-error") return;
        {
            std::lock_guard lock(mutex_);
            ++results_;
            if (event == "vad:transcription-error") ++errors_;
        }
        cv_.notify_all();
    }
    void wait_for(int n) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return results_ >= n; });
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
};

size_t discard(char*, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->size();
    return size * n;
}

// The same form with plain libcurl: the WAV bytes prepared beforehand.
double bare_upload(const std::string& url, const std::vector<uint8_t>& wav) {
    auto start = Clock::now();
    CURL* curl = curl_easy_init();
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_data(part, reinterpret_cast<const char*>(wav.data()), wav.size());
    curl_mime_filename(part, "recording.wav");
    curl_mime_type(part, "audio/wav");
    for (auto [name, value] : {std::pair{"model", "whisper-1"}, {"response_format", "json"}, {"language", "en"}}) {
        part = curl_mime_addpart(mime);
        curl_mime_name(part, name);
        curl_mime_data(part, value, CURL_ZERO_TERMINATED);
    }
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Expect:");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_mime_free(mime);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) std::fprintf(stderr, "bare upload failed: %s\n", curl_easy_strerror(rc));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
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

    std::vector<double> host, bare;
    int done = 0;
    for (int i = -3; i < rounds; ++i) {  // three warm-up rounds
        // The worker hands over its own buffer: the copy is made before the clock starts.
        std::vector<float> utterance = samples;
        VadConfig copy = vad;
        auto start = Clock::now();
        start_utterance_transcription(app, std::move(copy), std::move(utterance), 1, 10000);
        sink->wait_for(++done);
        double h = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        double b = bare_upload(url, wav);
        if (i >= 0) {
            host.push_back(h);
            bare.push_back(b);
        }
    }
    double mh = median(host), mb = median(bare);
    std::printf("utterance of 10 s (%zu WAV bytes), %d rounds\n", wav.size(), rounds);
    std::printf("host path to result event: median %.3f ms\n", mh);
    std::printf("bare curl upload:          median %.3f ms\n", mb);
    std::printf("ratio host/bare: %.3f (target <= 1.3)%s\n", mh / mb, sink->errors() ? "  [errors seen]" : "");
    return sink->errors() ? 1 : 0;
}
