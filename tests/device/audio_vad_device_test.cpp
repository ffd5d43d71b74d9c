// Push-to-talk end to end on the test PulseAudio: speech from espeak-ng played into the
// microphone sink while push-to-talk runs, uploaded to a loopback fake of the speech-to-text
// endpoint.
#include <gtest/gtest.h>

#include <future>

#include "../unit/audio_support.hpp"
#include "commands/vad_native.hpp"
#include "device_support.hpp"
#include "fakes/stt_server.hpp"

using namespace corvanta;
using namespace corvanta::testing;
using namespace std::chrono_literals;

namespace {

// Gives an empty body for a name the table does not hold. call invokes the result as it is, so
// pass only names that are listed.
CommandBody find(std::string_view name) {
    for (const auto& e : vad_native_commands()) {
        if (e.name == name) return e.body;
    }
    return nullptr;
}

// Without args the command receives an empty JSON object, not null.
Expected<Json> call(App& app, const char* name, Json args = Json::object()) {
    auto inv = make_invocation(app, name, std::move(args));
    return find(name)(inv);
}

}  // namespace

// Follows one utterance from the microphone sink to the uploaded WAV and back as a transcription
// event, then compares the lengths reported along the way.
TEST(PushToTalkDevice, SpeechReachesTheSpeechToTextEndpointAsA16kWav) {
    REQUIRE_TEST_PULSE();
    fs::path dir = scratch_dir("ptt");
    fs::path speech = speech_wav(dir, "Hello, this is a push to talk test of the voice input.");
    fakes::FakeServer server;
    // Set before the run starts, so the answer is there whenever the upload comes.
    server.reply(fakes::reply(200, R"({"text":"hello this is a test","processed_text":"Hello, this is a test."})"));

    TestApp t;
    auto state = std::make_shared<VadNativeState>(VadConfig{});
    // Pointed at the loopback server before the state is handed to the app, when no command can be
    // reading the configuration yet.
    state->config->value.api_url = server.url("/api/v1/voice/transcribe");
    t.app.manage(state);

    auto started_at = std::chrono::steady_clock::now();
    auto started = call(t.app, "vad_native_start", Json{{"authToken", "tok-123"}, {"outputMode", "polished"}});
    ASSERT_TRUE(started) << started.error();
    // Nothing has been played so far: with push-to-talk the speech start comes from running, not
    // from sound. Waiting for it makes sure that capture is under way before the speech begins.
    ASSERT_TRUE(t.sink->wait_for("vad:speech-start", 1, 5000ms));
    auto speaking_at = std::chrono::steady_clock::now();
    EXPECT_EQ((*call(t.app, "vad_native_status"))["is_running"], true);
    play_into(mic_sink(), speech);
    // Lets the tail of the playback pass through the sound server before the stop.
    std::this_thread::sleep_for(300ms);
    Json during = *call(t.app, "vad_native_status");
    EXPECT_EQ(during["is_speech"], true);
    auto stopping_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(call(t.app, "vad_native_stop"));
    auto stopped_at = std::chrono::steady_clock::now();
    // The upload goes on after stop has returned, so its result is waited for separately, with a
    // long limit.
    ASSERT_TRUE(t.sink->wait_for("vad:transcription-result", 1, 20000ms));

    // The whole list is compared, so an extra, missing or reordered event fails here.
    EXPECT_EQ(t.sink->names(), (std::vector<std::string>{"vad:ready", "vad:speech-start", "vad:speech-end",
                                                         "vad:transcribing", "vad:transcription-result"}));
    Json result = t.sink->named("vad:transcription-result")[0].payload();
    EXPECT_EQ(result["text"], "hello this is a test");
    // The start asked for "polished" output, so output holds the reply's processed_text while text
    // keeps the plain wording.
    EXPECT_EQ(result["output"], "Hello, this is a test.");
    Json end = t.sink->named("vad:speech-end")[0].payload();
    EXPECT_EQ(result["duration_ms"], end["duration_ms"]);

    ASSERT_EQ(server.request_count(), 1u);
    auto request = server.last_request();
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
    const fakes::RecordedPart* file = request.part("file");
    ASSERT_NE(file, nullptr);
    Wav wav = parse_wav(std::vector<uint8_t>(file->content.begin(), file->content.end()));
    EXPECT_EQ(wav.sample_rate, 16000u);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.bits, 16);
    // Two bytes for each 16-bit mono sample.
    EXPECT_EQ(wav.data_size, 2 * end["audio_samples"].get<uint32_t>());
    // 16000 samples a second times 0.02 s is 320.
    EXPECT_EQ(wav.samples.size() % 320, 0u) << "whole 20 ms frames";
    // The utterance covers the run from the first frame to the stop, less the device latency:
    // at least from the speech start seen here to the call of stop, at most from the call of
    // start to the end of stop, however long each call took on a busy machine.
    auto span = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    double seconds = wav.samples.size() / 16000.0;
    // With speech start seen at 0.3 s and stop called at 4.0 s, at least 3.7 - 0.35 = 3.35 s of
    // audio must have arrived.
    EXPECT_GE(seconds, span(speaking_at, stopping_at) - 0.35);
    EXPECT_LE(seconds, span(started_at, stopped_at) + 0.05);
    EXPECT_GT(loudest_window_rms(wav.samples, 8000), 0.02) << "speech, not silence";
    Json after = *call(t.app, "vad_native_status");
    EXPECT_EQ(after["is_running"], false);
    // One run counts as one segment, and the level goes back to zero after the stop.
    EXPECT_EQ(after["speech_segments_count"], 1);
    EXPECT_EQ(after["audio_level"], 0.0);
    fs::remove_all(dir);
}

// The stream's address and the number of sound-server clients show whether a second start opened
// anything.
TEST(PushToTalkDevice, ASecondStartOpensNothingButStoresTheToken) {
    REQUIRE_TEST_PULSE();
    TestApp t;
    auto state = std::make_shared<VadNativeState>(VadConfig{});
    // Replaces the handoff of the finished utterance by one that does nothing, so no upload is
    // attempted in this test.
    state->handoff = [](App&, VadConfig, std::vector<float>, uint64_t, uint64_t) {};
    t.app.manage(state);
    ASSERT_TRUE(call(t.app, "vad_native_start", Json{{"authToken", "first"}}));
    ASSERT_TRUE(t.sink->wait_for("vad:speech-start", 1, 5000ms));
    // Counted after the speech start, when the first stream is already connected; counted earlier,
    // that connection could look like one made by the second start.
    size_t clients = pulse_client_count();
    // Kept only to compare addresses; the state still owns the stream.
    audio::Stream* stream = nullptr;
    {
        std::lock_guard lock(state->stream.mutex);
        stream = state->stream.value.get();
    }
    ASSERT_TRUE(call(t.app, "vad_native_start", Json{{"authToken", "second"}, {"language", "nl"}}));
    EXPECT_EQ(pulse_client_count(), clients);
    {
        std::lock_guard lock(state->stream.mutex);
        EXPECT_EQ(state->stream.value.get(), stream);
    }
    EXPECT_EQ(state->config->value.api_key, "second");
    EXPECT_EQ(state->config->value.language, "nl");
    // The second start announces nothing, so the event of the first stays the only one.
    EXPECT_EQ(t.sink->named("vad:ready").size(), 1u);
    stop_vad_pipeline(*state);
    EXPECT_EQ(t.sink->named("vad:speech-end").size(), 1u);

    // A restart runs a new worker; the count goes on.
    ASSERT_TRUE(call(t.app, "vad_native_start"));
    // The sink was not cleared, so the first run's event still counts and this waits for the
    // second.
    ASSERT_TRUE(t.sink->wait_for("vad:speech-start", 2, 5000ms));
    ASSERT_TRUE(call(t.app, "vad_native_stop"));
    EXPECT_EQ((*call(t.app, "vad_native_status"))["speech_segments_count"], 2);
}

// Two starts racing each other must both report success while just one of them opens the device.
TEST(PushToTalkDevice, OverlappingStartsOpenOneDevice) {
    REQUIRE_TEST_PULSE();
    TestApp t;
    auto state = std::make_shared<VadNativeState>(VadConfig{});
    state->handoff = [](App&, VadConfig, std::vector<float>, uint64_t, uint64_t) {};
    t.app.manage(state);
    // The baseline is taken before either start, so the expected total is one more.
    size_t clients = pulse_client_count();
    // The async policy gives each start a thread of its own. With the default policy they might
    // run one after the other inside get() and never overlap.
    auto a = std::async(std::launch::async, [&] { return call(t.app, "vad_native_start").ok(); });
    auto b = std::async(std::launch::async, [&] { return call(t.app, "vad_native_start").ok(); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    ASSERT_TRUE(t.sink->wait_for("vad:ready", 1, 5000ms));
    // Gives a wrongly opened second device time to announce itself and show up as a client before
    // the counts are read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(t.sink->named("vad:ready").size(), 1u);
    EXPECT_EQ(pulse_client_count(), clients + 1);
    stop_vad_pipeline(*state);
}
