/*
 * Runs the logger against a real file in a fresh temporary directory per test and checks the line
 * text, the level numbers, when the file is replaced, its permissions and how a symbolic link in
 * its place is handled. The fixture supplies options with a frozen clock, so whole lines and exact
 * byte counts can be compared. Tests build a Logger from those options, write records, and then
 * look at the file on disk or at what the on_record callback received.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "shell/core/log.hpp"
#include "tests/support/file_text.hpp"

using namespace corvanta;
namespace fs = std::filesystem;

namespace {

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/logtestXXXXXX";
        // mkdtemp overwrites the trailing X characters in place, so the template must be a
        // writable array and not a pointer to a literal.
        dir_ = mkdtemp(tmpl);
        path_ = dir_ / "Nuvik.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string read_file() const { return test_support::read_file(path_); }

    log::LoggerOptions options(uint64_t limit = 40000) {
        log::LoggerOptions o;
        o.file_path = path_.string();
        o.max_file_bytes = limit;
        o.to_stdout = false;
        // 2026-03-04 05:06:07 UTC
        o.clock = [] { return std::chrono::system_clock::from_time_t(1772600767); };
        return o;
    }

    fs::path dir_;
    fs::path path_;
};

}  // namespace

TEST_F(LogFile, LineFormatIsUtcWhateverTheTimeZone) {
    const char* old_tz = std::getenv("TZ");
    // Tokyo is nine hours ahead of UTC, so a logger using local time would print 14:06:07 instead
    // of 05:06:07.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    {
        log::Logger logger(options());
        logger.write(log::Level::Info, "corvanta::lib", "hello");
        logger.write(log::Level::Warn, "corvanta::lib", "careful");
    }
    if (old_tz) setenv("TZ", old_tz, 1);
    else unsetenv("TZ");
    tzset();
    EXPECT_EQ(read_file(),
              "[2026-03-04][05:06:07][corvanta::lib][INFO] hello\n"
              "[2026-03-04][05:06:07][corvanta::lib][WARN] careful\n");
}

TEST_F(LogFile, LevelWordsAndNumbers) {
    std::vector<std::pair<std::string, int>> seen;
    auto o = options();
    o.on_record = [&](const std::string& line, log::Level level) { seen.emplace_back(line, static_cast<int>(level)); };
    log::Logger logger(o);
    const std::pair<log::Level, const char*> levels[] = {{log::Level::Trace, "TRACE"},
                                                         {log::Level::Debug, "DEBUG"},
                                                         {log::Level::Info, "INFO"},
                                                         {log::Level::Warn, "WARN"},
                                                         {log::Level::Error, "ERROR"}};
    for (auto [level, word] : levels) logger.write(level, "t", "m");
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        // Level values start at 1, so Trace is 1 and Error is 5; reordering the enum breaks this.
        EXPECT_EQ(seen[i].second, static_cast<int>(i) + 1);
        // The callback's line ends with the message: unlike the file's copy, it carries no line
        // feed.
        EXPECT_EQ(seen[i].first, std::string("[2026-03-04][05:06:07][t][") + levels[i].second + "] m");
    }
}

TEST_F(LogFile, RotationRules) {
    // Each line is 37 bytes plus the message: "[2026-03-04][05:06:07][t][INFO] " is 32.
    const size_t prefix = 32 + 1;  // prefix + line feed
    const uint64_t limit = 200;
    log::Logger logger(options(limit));
    auto write = [&](size_t n) { logger.write(log::Level::Info, "t", std::string(n, 'x')); };

    write(100);  // into the empty file
    EXPECT_EQ(fs::file_size(path_), prefix + 100);
    write(60);  // 133 + 93 = 226 > 200: new file holding only this record
    EXPECT_EQ(fs::file_size(path_), prefix + 60);
    write(0);  // 93 + 33 = 126 fits
    EXPECT_EQ(fs::file_size(path_), prefix + 60 + prefix);
    write(500);  // oversized record: a new file with just it
    EXPECT_EQ(fs::file_size(path_), prefix + 500);
    write(1);  // the file is non-empty and would pass the limit: replaced
    EXPECT_EQ(fs::file_size(path_), prefix + 1);
}

TEST_F(LogFile, OversizedRecordIntoEmptyFileIsWritten) {
    log::Logger logger(options(100));
    logger.write(log::Level::Error, "t", std::string(300, 'y'));
    // The record is 334 bytes against a limit of 100, yet it is written whole because no size
    // limit may drop a record.
    EXPECT_EQ(fs::file_size(path_), 34u + 300u);  // "[ERROR] " is one byte longer
}

TEST_F(LogFile, StartUpReplacesFileAtOrOverTheLimit) {
    // The limit itself counts as full at start-up: 99 bytes are kept, while 100 and 150 are
    // emptied by the constructor, before any record is written.
    for (uint64_t existing : {99u, 100u, 150u}) {
        {
            std::ofstream out(path_, std::ios::trunc);
            out << std::string(existing, 'o');
        }
        log::Logger logger(options(100));
        if (existing >= 100) {
            EXPECT_EQ(fs::file_size(path_), 0u) << existing;
        } else {
            EXPECT_EQ(fs::file_size(path_), existing);
        }
    }
}

TEST_F(LogFile, FileIsPrivateAndCreatedBeforeTheFirstRecord) {
    log::Logger logger(options());
    ASSERT_TRUE(fs::exists(path_));
    EXPECT_EQ(fs::file_size(path_), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, PlantedLinkIsNotFollowed) {
    fs::path target = dir_ / "elsewhere";
    { std::ofstream(target) << "keep"; }
    // The log path now leads to another file; opening it through the link would truncate or extend
    // "keep".
    fs::create_symlink(target, path_);
    {
        log::Logger logger(options());
        logger.write(log::Level::Info, "t", "m");
    }
    EXPECT_EQ(test_support::read_file(target), "keep");
}
