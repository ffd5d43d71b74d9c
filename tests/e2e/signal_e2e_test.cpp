// The real host ended by the signals of logout, shutdown, kill and Ctrl+C: the loop ends as a quit
// does, the steps after it run (a running recording is finalised, the log flushed) and the
// process exits 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/harness.hpp"
#include "tests/support/file_text.hpp"

namespace corvanta::e2e {
namespace {

namespace fs = std::filesystem;

class SignalE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
    }

    // A fresh server for each host, so that "ready" means this host's page.
    void start() {
        host.reset();
        server = std::make_unique<FixtureServer>();
        host = Host::start(*server, HostOptions{});
        ASSERT_TRUE(host) << "the host did not start";
        ASSERT_TRUE(server->wait_ready("main")) << "the main page did not load\n" << host->stderr_text();
    }

    EvalResult invoke(const std::string& command, const std::string& args_js = "{}") {
        return server->eval("main", "return await ipc.invoke(" + Json(command).dump() + ", " + args_js + ");");
    }

    // Sends `sig` and waits (bounded) for the end.
    process::ExitStatus end_with(int sig) {
        EXPECT_EQ(::kill(host->pid(), sig), 0);
        auto status = host->wait_exit(30s);
        EXPECT_TRUE(status.has_value()) << "the host did not end after signal " << sig;
        return status.value_or(process::ExitStatus{});
    }

    std::unique_ptr<FixtureServer> server;
    std::unique_ptr<Host> host;
};

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

TEST_F(SignalE2E, EachEndingSignalQuitsTheLoopWithCodeZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        start();
        ASSERT_TRUE(invoke("get_update_status").ok);
        auto status = end_with(sig);
        EXPECT_EQ(status.signal, 0) << "ended by the signal's default action";
        EXPECT_EQ(status.code, 0) << host->stderr_text();
    }
}

TEST_F(SignalE2E, ARunningRecordingIsFinalisedOnSigterm) {
    start();
    auto started = invoke("native_audio_start", "{}");
    if (!started.ok) GTEST_SKIP() << "no capture device: " << started.error;
    ASSERT_TRUE(eventually([&] {
        auto s = invoke("native_audio_status", "{}");
        return s.ok && s.value.value("duration_ms", 0) > 200;
    }, 20s)) << "the recording did not advance";

    auto status = end_with(SIGTERM);
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.code, 0) << host->stderr_text();

    fs::path wav;
    for (const auto& e : fs::directory_iterator(host->home() / "tmp"))
        if (e.path().extension() == ".wav") wav = e.path();
    ASSERT_FALSE(wav.empty()) << "no recording file";
    std::string bytes = test_support::read_file(wav);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // A finalised header carries the real sizes.
    EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);

    // The log was flushed with the finalisation record.
    std::string log = test_support::read_file(host->data_dir() / "com.corvanta.desktop" / "logs" / "Nuvik.log");
    EXPECT_NE(log.find("Recording finalized at exit"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::e2e
