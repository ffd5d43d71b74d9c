// Screen-recording chunks in a temporary XDG layout, the screen-source list and the watcher
// notifications with their log records and events.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "meeting_support.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/log_capture.hpp"

using namespace meeting_test;
namespace fs = std::filesystem;

namespace {

using corvanta::test_support::read_file;

// Missing parent folders are created first, so a test can name a path several levels deep. An
// existing file is replaced as a whole, which is how tests swap one user-dirs.dirs for another.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Gives the stamp expected in a chunk name: eight date digits, an underscore and six time digits,
// 15 characters that fit in the buffer together with the closing NUL.
std::string local_stamp(std::time_t t) {
    std::tm tm{};
    ::tzset();
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// The file names in a folder (hidden temporary files included).
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    // A folder that does not exist yet counts as empty. Without this check directory_iterator
    // would throw, and the first save of a test runs before its folder exists.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Builds the full argument object as text. The bytes must be valid JSON, but the values are not
// checked here, so a test can choose them freely.
std::string bytes_payload(const std::string& source_name, const std::string& bytes_json) {
    Json p = Json::object();
    p["sourceId"] = "screen:0:0";
    p["sourceName"] = source_name;
    p["data"] = Json::parse(bytes_json);
    p["isManualStop"] = false;
    return p.dump();
}

class RecordingChunks : public MeetingFixture {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/meeting-chunks-XXXXXX";
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a string literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        home_ = root_ / "home";
        config_ = root_ / "config";
        fs::create_directories(home_);
        fs::create_directories(config_);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        // With HOME set to home_, this entry resolves to home_/Vids, and the product folder below
        // it is what videos_ names. Neither folder is created here, so the first save must do it.
        write_file(config_ / "user-dirs.dirs", "# written by a test\nXDG_VIDEOS_DIR=\"$HOME/Vids\"\n");
        videos_ = home_ / "Vids" / "corvanta";
        log_.emplace();
        old_cwd_ = fs::current_path();
    }
    void TearDown() override {
        log_.reset();
        // VideosDirectoryLookup moves into a folder under root_. Going back before the removal
        // keeps the process out of a deleted directory, where the current_path call in the next
        // SetUp would throw.
        fs::current_path(old_cwd_);
        fs::remove_all(root_);
    }

    // Saves a chunk and returns the name of the file written.
    std::string save(const std::string& source_name, const std::string& bytes_json = "[1,2,3]") {
        // The new name is found by comparing the folder before and after the call. A save that
        // overwrote an old chunk would add no name and fail the count below. videos_ must already
        // point at the folder the current settings lead to.
        auto before = names_in(videos_);
        auto r = call("save_recording_chunk", bytes_payload(source_name, bytes_json));
        EXPECT_TRUE(r) << r.error();
        // An ASSERT cannot be used in a function that returns a value, so a failed call is
        // reported by the EXPECT above and gives an empty name.
        if (!r) return {};
        EXPECT_TRUE(r->is_null());
        std::vector<std::string> added;
        for (const auto& n : names_in(videos_)) {
            if (!before.count(n)) added.push_back(n);
        }
        EXPECT_EQ(added.size(), 1u);
        return added.empty() ? std::string() : added[0];
    }

    // The log records so far.
    std::vector<std::string> records() const { return log_->lines(); }

    // videos_ is the folder where the next chunk is expected. Tests that rewrite user-dirs.dirs
    // have to change it as well, since save() looks nowhere else.
    fs::path root_, home_, config_, videos_, old_cwd_;
    std::optional<corvanta::test_support::LogCapture> log_;
};

}  // namespace

TEST_F(RecordingChunks, NamesCarryTheCleanedSourceAndTheLocalTime) {
    struct Case {
        const char* source;
        const char* cleaned;
    };
    // Spaces and slashes become underscores, while tabs, dots and accented letters stay. "../.."
    // turns into ".._..", one plain name with no path step in it, and an empty source leaves two
    // underscores in a row. The cleaned names all differ, so no case gets a counter suffix from
    // another.
    const Case cases[] = {
        {"Entire screen", "Entire_screen"},
        {"Screen 1/2", "Screen_1_2"},
        {"", ""},
        {"tab\there", "tab\there"},
        {"../..", ".._.."},
        {"Écran «principal».v2", "Écran_«principal».v2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // The second may change during the save, so the clock is read on both sides and either
        // stamp is accepted.
        std::time_t before = std::time(nullptr);
        std::string name = save(c.source);
        std::time_t after = std::time(nullptr);
        std::string prefix = std::string("recording_") + c.cleaned + "_";
        // This stops the test on a wrong prefix, because the substr calls below cut at positions
        // that count on it.
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        std::string stamp = name.substr(prefix.size(), 15);
        EXPECT_TRUE(stamp == local_stamp(before) || stamp == local_stamp(after)) << name;
        EXPECT_EQ(name.substr(prefix.size() + 15), ".webm");
        EXPECT_EQ(read_file(videos_ / name), std::string("\x01\x02\x03", 3));
        ASSERT_FALSE(records().empty());
        std::string expected_record =
            "[corvanta::commands::screen_recording][INFO] Saved recording chunk to " + (videos_ / name).string();
        EXPECT_NE(records().back().find(expected_record), std::string::npos) << records().back();
    }
    // Only chunk files remain: no temporary file is left behind.
    for (const auto& n : names_in(videos_)) EXPECT_EQ(n.rfind("recording_", 0), 0u) << n;
}

// All 256 byte values go through, including NUL and the line-end characters, so text-mode writing
// or C-string handling would show up. An empty array is valid input and still makes a file.
TEST_F(RecordingChunks, ContentIsByteExactAndEmptyDataMakesAnEmptyFile) {
    Json all = Json::array();
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        all.push_back(i);
        expected.push_back(static_cast<char>(i));
    }
    std::string name = save("bytes", all.dump());
    EXPECT_EQ(read_file(videos_ / name), expected);
    std::string empty = save("empty", "[]");
    EXPECT_TRUE(fs::exists(videos_ / empty));
    EXPECT_EQ(fs::file_size(videos_ / empty), 0u);
    // sourceId and isManualStop change nothing.
    Json p = Json::parse(bytes_payload("flag", "[9]"));
    p["isManualStop"] = true;
    p["sourceId"] = "";
    ASSERT_TRUE(call("save_recording_chunk", p.dump()));
}

TEST_F(RecordingChunks, TwoChunksInOneSecondBothSurvive) {
    // Retried until two saves fall in the same second (nearly always the first try).
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string first = save("Entire screen", "[1]");
        std::string second = save("Entire screen", "[2]");
        std::string third = save("Entire screen", "[3]");
        // The first 39 characters are "recording_" (10), "Entire_screen" (13), an underscore and
        // the 15-character stamp; ".webm" brings the total to 44. The second save lies between the
        // other two, so comparing the first and third is enough.
        if (first.substr(0, 39) != third.substr(0, 39)) continue;
        EXPECT_EQ(first.size(), 44u) << first;
        EXPECT_EQ(second, first.substr(0, 39) + "_1.webm");
        EXPECT_EQ(third, first.substr(0, 39) + "_2.webm");
        EXPECT_EQ(read_file(videos_ / first), "\x01");
        EXPECT_EQ(read_file(videos_ / second), "\x02");
        EXPECT_EQ(read_file(videos_ / third), "\x03");
        return;
    }
    FAIL() << "never saved three chunks within one second";
}

TEST_F(RecordingChunks, APlantedLinkIsNotFollowed) {
    fs::create_directories(videos_);
    fs::path victim = root_ / "victim";
    write_file(victim, "precious");
    std::time_t now = std::time(nullptr);
    // The exact second of the save is not known beforehand, so links are planted for the current
    // second and the next two.
    for (std::time_t t = now; t < now + 3; ++t) {
        fs::create_symlink(victim, videos_ / ("recording_link_" + local_stamp(t) + ".webm"));
    }
    std::string name = save("link", "[7]");
    // A link counts as a taken name, so the chunk moves on to the first counter suffix. Had the
    // link been followed, the victim would now hold the byte 7.
    EXPECT_EQ(name.substr(name.size() - 7), "_1.webm") << name;
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(videos_ / name), "\x07");
    EXPECT_TRUE(fs::is_symlink(videos_ / (name.substr(0, name.size() - 7) + ".webm")));
}

TEST_F(RecordingChunks, VideosDirectoryLookup) {
    // An absolute entry.
    fs::path absolute = root_ / "abs videos";
    write_file(config_ / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + absolute.string() + "\"\n");
    videos_ = absolute / "corvanta";
    save("abs");

    // No entry: the product folder under the current directory, created there.
    fs::path cwd = root_ / "cwd";
    fs::create_directories(cwd);
    fs::current_path(cwd);
    write_file(config_ / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
    // videos_ is absolute while the command works with a path relative to the current directory.
    // The log record below shows that relative form, starting with "./corvanta".
    videos_ = cwd / "corvanta";
    save("no entry");
    EXPECT_NE(records().back().find("Saved recording chunk to ./corvanta/recording_no_entry_"), std::string::npos)
        << records().back();

    // A relative XDG_CONFIG_HOME is ignored: ~/.config is read instead.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    write_file(home_ / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/FromDotConfig\"\n");
    videos_ = home_ / "FromDotConfig" / "corvanta";
    save("dot config");

    // The file is read anew on every save.
    write_file(home_ / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Changed\"\n");
    videos_ = home_ / "Changed" / "corvanta";
    save("changed");
}

TEST_F(RecordingChunks, LocalTimeFollowsTheTimeZone) {
    setenv("TZ", "UTC", 1);
    std::string utc = save("tz", "[1]");
    setenv("TZ", "Asia/Kolkata", 1);
    std::string kolkata = save("tz", "[2]");
    unsetenv("TZ");
    // Reads the stamp as if it were UTC, so subtracting two results gives the zone offset plus the
    // real time between the saves.
    auto parse = [](const std::string& name) {
        std::tm tm{};
        strptime(name.substr(std::string("recording_tz_").size(), 15).c_str(), "%Y%m%d_%H%M%S", &tm);
        return timegm(&tm);
    };
    long shift = static_cast<long>(parse(kolkata) - parse(utc));
    // Kolkata is 5 hours 30 minutes ahead of UTC, which makes 19800 seconds. The upper bound
    // allows two more for the second save coming later.
    EXPECT_GE(shift, 5 * 3600 + 30 * 60);
    EXPECT_LE(shift, 5 * 3600 + 30 * 60 + 2);
}

TEST_F(RecordingChunks, FailuresGiveTheSystemErrorText) {
    // A file where the product folder should be.
    write_file(home_ / "Vids" / "corvanta", "in the way");
    auto r = call("save_recording_chunk", bytes_payload("x", "[1]"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File exists (os error 17)");
    // A file where a parent of it should be.
    write_file(config_ / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/plain/sub\"\n");
    write_file(home_ / "plain", "a file");
    r = call("save_recording_chunk", bytes_payload("x", "[1]"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    // A NUL in the source name.
    write_file(config_ / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Vids2\"\n");
    // The explicit length keeps the NUL and the "b"; built from the literal alone, the string
    // would end after "a".
    r = call("save_recording_chunk", bytes_payload(std::string("a\0b", 3), "[1]"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file name contained an unexpected NUL byte");
    EXPECT_TRUE(names_in(home_ / "Vids2" / "corvanta").empty());
    // No log record for a failure.
    EXPECT_TRUE(records().empty());

    struct Case {
        const char* payload;
        const char* error;
    };
    // sourceId and isManualStop are required although their values change nothing. The byte list
    // takes whole numbers up to 255, so 256 and 1.5 are refused with different messages.
    const Case cases[] = {
        {R"({"sourceName":"a","data":[],"isManualStop":false})",
         "invalid args `sourceId` for command `save_recording_chunk`: command save_recording_chunk missing required key "
         "sourceId"},
        {R"({"sourceId":"s","sourceName":"a","data":[256],"isManualStop":false})",
         "invalid args `data` for command `save_recording_chunk`: invalid value: integer `256`, expected u8"},
        {R"({"sourceId":"s","sourceName":"a","data":[1.5],"isManualStop":false})",
         "invalid args `data` for command `save_recording_chunk`: invalid type: floating point `1.5`, expected u8"},
        {R"({"sourceId":"s","sourceName":"a","data":[1]})",
         "invalid args `isManualStop` for command `save_recording_chunk`: command save_recording_chunk missing "
         "required key isManualStop"},
    };
    for (const auto& c : cases) {
        auto bad = call("save_recording_chunk", c.payload);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), c.error);
    }
}

TEST_F(RecordingChunks, AFailedWriteLeavesNoPartialChunk) {
    fs::create_directories(videos_);
    // A child process whose file-size limit makes the write fail half-way.
    auto child = test_support::run_forked([this]() -> std::string {
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, the
        // error 27 expected below.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Json data = Json::array();
        // 4096 bytes against a limit of 100 means the file has been started when the write fails.
        // The modulo keeps each value a valid byte.
        for (int i = 0; i < 4096; ++i) data.push_back(i % 256);
        auto r = test_support::call_command(screen_recording_commands(), app_.get(), "save_recording_chunk",
                                            Json::parse(bytes_payload("big", data.dump())));
        return r ? "ok" : r.error();
    });
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.output, "File too large (os error 27)");
    // names_in lists hidden files too, so a leftover temporary file would fail this as much as a
    // cut-off chunk.
    EXPECT_TRUE(names_in(videos_).empty());
}

TEST_F(RecordingChunks, ScreenSourcesAreFixed) {
    auto r = call("get_screen_sources");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"([{"id":"screen0","name":"Primary Display"}])");
    EXPECT_EQ(printed_, "");
    EXPECT_TRUE(records().empty());
}

TEST_F(RecordingChunks, WatcherCommandsLogAndEmit) {
    struct Case {
        const char* command;
        const char* record;
        const char* message;
    };
    // Repeated starts and stops are listed on purpose: each call logs and emits again, whatever
    // came before it.
    const Case cases[] = {
        {"start_idle_watcher", "Starting idle watcher", "Idle watcher started"},
        {"start_idle_watcher", "Starting idle watcher", "Idle watcher started"},
        {"stop_idle_watcher", "Stopping idle watcher", "Idle watcher stopped"},
        {"start_chokidar_watcher", "Starting chokidar watcher", "Chokidar watcher started"},
        {"stop_chokidar_watcher", "Stopping chokidar watcher", "Chokidar watcher stopped"},
        {"stop_chokidar_watcher", "Stopping chokidar watcher", "Chokidar watcher stopped"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto r = call(c.command);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        ASSERT_EQ(records().size(), i + 1);
        std::string line = records().back();
        EXPECT_NE(line.find(std::string("[corvanta::commands::screen_recording][INFO] ") + c.record), std::string::npos)
            << line;
        auto events = sink_->events();
        ASSERT_EQ(events.size(), i + 1);
        // The chokidar commands send their messages under the same event name as the idle ones, so
        // a listener has to tell them apart by the message.
        EXPECT_EQ(events.back().name, "idle-state");
        EXPECT_EQ(events.back().payload_json, std::string(R"({"message":")") + c.message + "\"}");
    }
}
