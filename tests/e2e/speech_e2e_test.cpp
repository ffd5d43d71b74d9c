// The real host with the speech settings pointed at a loopback fake through their environment
// overrides: a transcription command through the page API, a model download with its events
// reaching the page, and one marker key that appears in no output of the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/model_fake.hpp"
#include "fakes/stt_server.hpp"
#include "tests/e2e/host_test.hpp"
#include "tests/support/file_text.hpp"

namespace corvanta::e2e {
namespace {

const std::string kMarker = "sk-MARKER-host-91e4";

std::string read_tree(const std::filesystem::path& dir) {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        all += corvanta::test_support::read_file(it->path());
    }
    return all;
}

class SpeechHostE2E : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (IsSkipped()) return;
        fake.script([this](const fakes::RecordedRequest& req) {
            if (req.path == "/api/v1/voice/transcribe") {
                if (req.part("file") && req.part("file")->content == "ABC")
                    return fakes::reply(200, R"({"text":"héllo","processed_text":"Hello."})");
                return fakes::reply(401, "{\"error\":\"bad key " + req.header("Authorization") + "\"}");
            }
            if (req.path == "/repo/resolve/main/ggml-tiny.bin") return fakes::model_reply(model, 65536);
            return fakes::reply(404, "", "text/plain");
        });
        start({"CORVANTA_STT_URL=" + fake.url("/api/v1/voice/transcribe"),
               "CORVANTA_MODEL_BASE_URL=" + fake.url("/repo"), "CORVANTA_CHAT_BASE_URL=" + fake.url(""),
               "WHISPER_API_KEY=" + kMarker, "OPENAI_API_KEY=" + kMarker});
    }
    // The host ends before the fake endpoint it talks to.
    void TearDown() override { host.reset(); }

    EvalResult invoke(const std::string& command, const std::string& args_js) {
        return HostTest::invoke(command, args_js, 30s);
    }

    fakes::FakeServer fake;
    std::string model = fakes::model_bytes(2 * 1048576 + 99);
};

TEST_F(SpeechHostE2E, CommandsReachTheConfiguredServices) {
    ASSERT_TRUE(server.eval("main", "await harness.listen('log://log'); await harness.listen('whisper:download-progress');"
                                    "await harness.listen('whisper:download-complete'); return true;")
                    .ok);
    auto t = invoke("whisper_transcribe_bytes", "{audioBase64: 'QUJD'}");
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(t.value.dump(), R"({"text":"héllo","processed_text":"Hello."})");
    EXPECT_EQ(fake.last_request().header("Authorization"), "Bearer " + kMarker);

    auto d = invoke("download_whisper_model", "{model: 'tiny'}");
    ASSERT_TRUE(d.ok) << d.error;
    auto complete = server.wait_event("main", "whisper:download-complete");
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->payload.dump(), R"({"model":"tiny","cached":false})");
    // The page posts each event back on its own request, so they may reach the fixture server in
    // any order.
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : server.events("main", "whisper:download-progress"))
            if (e.payload.dump() == R"({"model":"tiny","progress":100,"downloaded_mb":2,"total_mb":2})") return true;
        return false;
    }));
    EXPECT_EQ(corvanta::test_support::read_file(host->data_dir() / "corvanta" / "whisper" / "ggml-tiny.bin"), model);

    // Rejected uploads whose endpoint echoes the key: the key stays out of every output.
    auto m = invoke("meeting_transcribe_audio", "{audioBlob: [1, 2], chunkId: 'c1'}");
    ASSERT_FALSE(m.ok);
    EXPECT_EQ(m.value, R"(Whisper API error (401): {"error":"bad key Bearer [redacted]"})");
    auto w = invoke("whisper_transcribe_bytes", "{audioBase64: 'AAAA'}");
    ASSERT_FALSE(w.ok);
    auto s = invoke("summarize_transcript", "{transcript: 'x'}");
    ASSERT_FALSE(s.ok);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : server.events("main", "log://log"))
            if (e.payload.dump().find("Whisper transcribe: 3 bytes") != std::string::npos) return true;
        return false;
    }));
    for (const auto& r : {t, d, m, w, s}) EXPECT_EQ(r.value.dump().find("MARKER"), std::string::npos) << r.value;
    for (const auto& e : server.events("main", "log://log"))
        EXPECT_EQ(e.payload.dump().find("MARKER"), std::string::npos) << e.payload;
    EXPECT_EQ(host->stdout_text().find("MARKER"), std::string::npos);
    EXPECT_EQ(host->stderr_text().find("MARKER"), std::string::npos);
    EXPECT_EQ(read_tree(host->data_dir()).find("MARKER"), std::string::npos);
    EXPECT_EQ(read_tree(host->config_dir()).find("MARKER"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::e2e
