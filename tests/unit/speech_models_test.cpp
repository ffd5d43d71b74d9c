// Speech-model files: the path rules, the status command, and downloads from the fake model
// repository (progress in order, no content length, 404, a cut connection, redirects, files in
// the way, concurrent downloads of one model).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/whisper_local.hpp"
#include "fakes/model_fake.hpp"
#include "fakes/stt_server.hpp"
#include "speech_support.hpp"
#include "tests/support/file_text.hpp"

using namespace corvanta;
using namespace std::chrono_literals;
using namespace speech_test;
namespace fs = std::filesystem;

namespace {

using corvanta::test_support::read_file;

// Runs the model status and download commands against a loopback fake repository, with model files
// kept under a fresh temporary data directory. The base fixture starts the fake server, points the
// process settings at it and records the app's events; the constructor here then redirects
// XDG_DATA_HOME, so the commands and model_path() resolve to the same folder. A download test
// scripts the server's reply first, runs the command, and then compares the file on disk, the
// recorded requests and the event order. The path and percent tests need no server and call the
// functions directly.
class ModelFiles : public speech_test::FakeServerTest {
protected:
    // The lambda runs inside the base constructor, when server_ already exists but dir_ does not,
    // so it may use only its two arguments.
    ModelFiles()
        : FakeServerTest([](auto& s, auto& server) { s.model_base_url = server.url("/ggerganov/whisper.cpp"); }) {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char dir[] = "/tmp/speech-models-XXXXXX";
        dir_ = mkdtemp(dir);
        xdg_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir_.string());
    }
    // The folder is removed while XDG_DATA_HOME still names it; xdg_ puts the old value back
    // afterwards, when the members are destroyed.
    ~ModelFiles() override { fs::remove_all(dir_); }

    // Spells out the expected location by hand instead of asking model_file_path(), so a wrong
    // path rule shows up as a missing file. Tests append ".part" to it for the unfinished
    // download.
    fs::path model_path(const std::string& model) const { return dir_ / "corvanta" / "whisper" / ("ggml-" + model + ".bin"); }
    Expected<Json> run(const std::string& name, const Json& args) {
        return call_command(whisper_local_commands(), *app_, name, args);
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& e : sink_->events()) names.push_back(e.name);
        return names;
    }

    fs::path dir_;
    std::unique_ptr<ScopedEnv> xdg_;
};

}  // namespace

TEST(SpeechModelPath, DataDirectoryRules) {
    ScopedEnv home("HOME", std::string("/home/u"));
    {
        // nullopt unsets the variable, which selects the fallback below HOME.
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(model_file_path("base.en")->string(), "/home/u/.local/share/corvanta/whisper/ggml-base.en.bin");
    }
    {
        // A relative value counts as unset, so the result again starts from HOME rather than the
        // working directory.
        ScopedEnv xdg("XDG_DATA_HOME", std::string("relative/dir"));
        EXPECT_EQ(model_file_path("tiny")->string(), "/home/u/.local/share/corvanta/whisper/ggml-tiny.bin");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", std::string("/data"));
        EXPECT_EQ(model_file_path("tiny")->string(), "/data/corvanta/whisper/ggml-tiny.bin");
        // The name sits between "ggml-" and ".bin", so ".." yields the single file name
        // "ggml-...bin" and does not climb a directory.
        EXPECT_EQ(model_file_path("..")->string(), "/data/corvanta/whisper/ggml-...bin");
    }
    EXPECT_FALSE(model_file_path("a/b"));
    // The explicit length keeps the NUL and the "b"; without it the string would end at "a", which
    // is an acceptable name.
    EXPECT_FALSE(model_file_path(std::string("a\0b", 3)));
}

TEST(SpeechModelPath, DownloadAddressAndPercent) {
    EXPECT_EQ(model_download_url("https://repo.example/models", "base.en"),
              "https://repo.example/models/resolve/main/ggml-base.en.bin");
    // A trailing slash on the base is not doubled. The characters ?, # and % must be escaped,
    // since a bare ? or # would end the path part of the address.
    EXPECT_EQ(model_download_url("https://repo.example/models/", "base en?x#y%"),
              "https://repo.example/models/resolve/main/ggml-base%20en%3Fx%23y%25.bin");
    // Percentages round down, so 999 of 1000 gives 99 and 100 is not reported early. A zero total
    // gives 0 instead of dividing, 2000 of 1000 gives 200 because nothing is clamped, and the last
    // case needs arithmetic wider than 32 bits.
    struct Case {
        uint64_t downloaded, total;
        uint32_t percent;
    } cases[] = {{0, 100, 0}, {999, 1000, 99}, {1000, 1000, 100}, {1, 3, 33}, {5, 0, 0}, {2000, 1000, 200},
                 {(1ull << 40) - 1, 1ull << 40, 99}};
    for (const auto& c : cases) EXPECT_EQ(download_percent(c.downloaded, c.total), c.percent);
}

TEST_F(ModelFiles, StatusOfWhatIsAtThePath) {
    // A model that is absent is a normal answer with downloaded false, not an error.
    auto missing = run("get_whisper_model_status", {{"model", "base.en"}});
    ASSERT_TRUE(missing);
    Json want = {{"model", "base.en"}, {"downloaded", false}, {"path", model_path("base.en").string()}, {"size_mb", 0}};
    EXPECT_EQ(missing->dump(), want.dump());

    fs::create_directories(model_path("x").parent_path());
    // size_mb counts whole units of 1048576 bytes, rounded down: 1048575 bytes give 0, and 5 *
    // 1048576 + 7 give 5. A file of zero bytes still counts as downloaded.
    struct Case {
        std::string model;
        uint64_t bytes;
        uint64_t mb;
    } cases[] = {{"empty", 0, 0}, {"small", 1048575, 0}, {"one", 1048576, 1}, {"big", 5 * 1048576 + 7, 5}};
    for (const auto& c : cases) {
        { std::ofstream touch(model_path(c.model)); }
        fs::resize_file(model_path(c.model), c.bytes);  // sparse
        auto r = run("get_whisper_model_status", {{"model", c.model}});
        ASSERT_TRUE(r);
        EXPECT_TRUE((*r)["downloaded"].get<bool>());
        EXPECT_EQ((*r)["size_mb"].get<uint64_t>(), c.mb) << c.model;
    }
    // Existence alone decides the flag, so even a directory at the model's path is reported as
    // downloaded.
    fs::create_directories(model_path("dir"));
    EXPECT_TRUE((*run("get_whisper_model_status", {{"model", "dir"}}))["downloaded"].get<bool>());

    auto refused = run("get_whisper_model_status", {{"model", "../x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid model name: ../x");
}

TEST_F(ModelFiles, DownloadWithProgressInOrder) {
    CaptureLog log;
    // 3158073 bytes in pieces of 16384 make 193 pieces, more than the 101 possible percent values,
    // so one event per piece would break the upper bound below.
    std::string bytes = fakes::model_bytes(3 * 1048576 + 12345);
    server_.reply(fakes::model_reply(bytes, 16 * 1024));
    auto r = run("download_whisper_model", {{"model", "tiny.en"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), "true");
    EXPECT_EQ(server_.last_request().path, "/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin");
    EXPECT_EQ(read_file(model_path("tiny.en")), bytes);
    EXPECT_FALSE(fs::exists(model_path("tiny.en").string() + ".part"));

    auto events = sink_->events();
    // Stops here if events are missing, because the code below indexes the first, last and
    // second-to-last entries.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().name, "whisper:download-start");
    EXPECT_EQ(events.front().payload().dump(), R"({"model":"tiny.en"})");
    EXPECT_EQ(events.back().name, "whisper:download-complete");
    EXPECT_EQ(events.back().payload().dump(), R"({"model":"tiny.en","cached":false})");
    uint32_t last = 0;
    std::size_t progress = 0;
    // Skips the first and last events, which were checked above; everything between them must be
    // progress, with a percentage that does not go down.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i].name, "whisper:download-progress");
        const Json p = events[i].payload();
        // The key order is part of what is checked, here and in the compared JSON texts.
        EXPECT_EQ(p.begin().key(), "model");
        EXPECT_EQ(p["total_mb"].get<uint64_t>(), 3u);
        uint32_t pct = p["progress"].get<uint32_t>();
        EXPECT_GE(pct, last);
        last = pct;
        ++progress;
    }
    // Far fewer events than chunks, and the last one carries 100.
    EXPECT_LE(progress, 101u);
    // The lower bound rules out a download that reports little more than its final 100.
    EXPECT_GE(progress, 10u);
    EXPECT_EQ(last, 100u);
    EXPECT_EQ(events[events.size() - 2].payload().dump(),
              R"({"model":"tiny.en","progress":100,"downloaded_mb":3,"total_mb":3})");
    EXPECT_TRUE(log.contains("[corvanta::commands::whisper_local][INFO] [WhisperLocal] Downloading model tiny.en from " +
                             server_.url("/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin")));
    EXPECT_TRUE(log.contains("[WhisperLocal] Model tiny.en downloaded (3 MB)"));

    // Now it is there: cached, and nothing reaches the server.
    std::size_t sent = server_.request_count();
    ASSERT_TRUE(run("download_whisper_model", {{"model", "tiny.en"}}));
    EXPECT_EQ(server_.request_count(), sent);
    EXPECT_EQ(sink_->events().back().payload().dump(), R"({"model":"tiny.en","cached":true})");
}

TEST_F(ModelFiles, NoContentLengthMeansNoProgressEvents) {
    std::string bytes = fakes::model_bytes(200000);
    // A chunked reply carries no Content-Length, so there is no total to compute a percentage
    // from. The exact event list below proves that progress is left out rather than sent as zero.
    server_.reply(fakes::model_reply(bytes, 8192, /*chunked=*/true));
    ASSERT_TRUE(run("download_whisper_model", {{"model", "base"}}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"whisper:download-start", "whisper:download-complete"}));
    EXPECT_EQ(read_file(model_path("base")), bytes);
}

TEST_F(ModelFiles, NotFoundCreatesNoFile) {
    server_.reply(fakes::reply(404, "Entry not found", "text/plain"));
    auto r = run("download_whisper_model", {{"model", "nope"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Download failed: HTTP 404 Not Found");
    // The start event goes out before the server's answer is known, and a failure adds no closing
    // event; the caller learns of it from the returned error.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"whisper:download-start"}));
    EXPECT_FALSE(fs::exists(model_path("nope")));
    EXPECT_FALSE(fs::exists(model_path("nope").string() + ".part"));
}

TEST_F(ModelFiles, CutConnectionLeavesNothingThatCountsAsDownloaded) {
    fakes::Reply cut = fakes::model_reply(fakes::model_bytes(500000), 4096);
    cut.cut = true;
    server_.reply(cut);
    auto r = run("download_whisper_model", {{"model", "cut"}});
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix; the rest of the message depends on the transport.
    EXPECT_EQ(r.error().rfind("Stream error: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(model_path("cut")));
    EXPECT_FALSE(fs::exists(model_path("cut").string() + ".part"));
    // The status command looks at the final path, so a partial file left there would be taken for
    // a complete model.
    EXPECT_FALSE((*run("get_whisper_model_status", {{"model", "cut"}}))["downloaded"].get<bool>());
    EXPECT_NE(event_names().back(), "whisper:download-complete");
}

TEST_F(ModelFiles, TimeoutWhileStreaming) {
    // These settings replace the fixture's whole set, so the server address has to be filled in
    // again.
    auto s = test_settings();
    s.model_base_url = server_.url("");
    s.download_timeout = 500ms;
    ScopedSettings short_limit(s);
    fakes::Reply stall = fakes::model_reply(fakes::model_bytes(100000), 4096);
    // The stall outlasts the 500 ms limit after the head has arrived, so the failure is reported
    // as a stream error.
    stall.body_stall = 3s;
    server_.reply(stall);
    auto r = run("download_whisper_model", {{"model", "slow"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Stream error: operation timed out", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(model_path("slow").string() + ".part"));

    fakes::SilentServer silent;
    s.model_base_url = silent.url("");
    // With no response head at all, the same 500 ms limit expires in the request phase and gives
    // the other prefix. The two scopes unwind in reverse order, ending with the fixture's
    // settings.
    ScopedSettings silent_settings(s);
    auto none = run("download_whisper_model", {{"model", "silent"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("Download request failed: operation timed out", 0), 0u) << none.error();
}

TEST_F(ModelFiles, RedirectsAreFollowed) {
    std::string bytes = fakes::model_bytes(70000);
    // Answers by path: the model address gets a 302 with a relative Location, and the follow-up
    // request gets the bytes. Capturing by reference works because bytes outlives the command
    // call.
    server_.script([&](const fakes::RecordedRequest& req) {
        if (req.path.find("/resolve/main/") != std::string::npos) {
            fakes::Reply r = fakes::reply(302, "", "text/plain");
            r.headers.push_back({"Location", "/cdn/blob-1"});
            return r;
        }
        return fakes::model_reply(bytes, 0);
    });
    ASSERT_TRUE(run("download_whisper_model", {{"model", "small"}}));
    EXPECT_EQ(read_file(model_path("small")), bytes);
    EXPECT_EQ(server_.last_request().path, "/cdn/blob-1");
}

TEST_F(ModelFiles, FilesInTheWay) {
    server_.reply(fakes::model_reply(fakes::model_bytes(1000), 0));
    // A regular file where the product folder should be.
    std::ofstream(dir_ / "corvanta") << "x";
    auto dir = run("download_whisper_model", {{"model", "a"}});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().rfind("Failed to create whisper model dir: ", 0), 0u) << dir.error();
    EXPECT_NE(dir.error().find("(os error "), std::string::npos);
    // The folder is created before the server is contacted, so a local obstacle costs no request.
    EXPECT_EQ(server_.request_count(), 0u);
    fs::remove(dir_ / "corvanta");

    // A directory where the part file should be.
    fs::create_directories(model_path("b").string() + ".part");
    // Opening a directory for writing fails with EISDIR, which is error 21 on Linux.
    auto file = run("download_whisper_model", {{"model", "b"}});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Failed to create file: Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(model_path("b")));

    auto bad = run("download_whisper_model", {{"model", "x/y"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid model name: x/y");
}

TEST_F(ModelFiles, ConcurrentDownloadsOfOneModel) {
    std::string bytes = fakes::model_bytes(400000);
    fakes::Reply slow = fakes::model_reply(bytes, 8192);
    // Holds the first download open long enough for the other threads to arrive while it is still
    // running.
    slow.head_delay = 300ms;
    server_.reply(slow);
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes its own element and the vector does not
    // reallocate.
    std::vector<Expected<Json>> results(3, Expected<Json>(Json()));
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] { results[i] = run("download_whisper_model", {{"model", "shared"}}); });
    // All threads are joined before the first ASSERT, since an early return with a joinable thread
    // would terminate the process.
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(read_file(model_path("shared")), bytes);
    // One caller fetches the file, and the other two wait for it and report cached true, which
    // matches the single request above.
    std::size_t cached = 0, fresh = 0;
    for (const auto& e : sink_->events()) {
        if (e.name != "whisper:download-complete") continue;
        (e.payload()["cached"].get<bool>() ? cached : fresh)++;
    }
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(cached, 2u);
}
