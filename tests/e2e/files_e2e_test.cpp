// The real host under the test display, the page as the caller: the file events a watching page
// gets while the host itself writes below a watched folder or to a watched file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/host_test.hpp"
#include "tests/support/wait.hpp"

namespace corvanta::e2e {
namespace {

namespace fs = std::filesystem;
using Event = std::pair<std::string, std::string>;  // event_type, path

class FilesE2E : public HostTest {
protected:
    std::vector<Event> events() {
        std::vector<Event> out;
        for (const auto& e : server.events("main", "file-changed"))
            out.emplace_back(e.payload.value("event_type", ""), e.payload.value("path", ""));
        return out;
    }
    size_t seen_ = 0;  // events before this index belong to earlier steps
    // Waits until `wanted` arrived in order since the last step; reports what arrived otherwise.
    ::testing::AssertionResult arrive(const std::vector<Event>& wanted) {
        auto in_order = [&] {
            auto all = events();
            size_t i = 0;
            for (size_t k = seen_; k < all.size(); ++k)
                if (i < wanted.size() && all[k] == wanted[i]) ++i;
            return i == wanted.size();
        };
        if (test_support::wait_until(in_order, std::chrono::seconds(20))) return ::testing::AssertionSuccess();
        std::string got;
        for (const auto& [type, path] : events()) got += "\n  " + type + " " + path;
        return ::testing::AssertionFailure() << "events seen:" << got;
    }
    // The events of this step, once a marker written by the test has been reported after them
    // (the watcher reads the kernel's queue in order).
    std::vector<Event> step_events(const fs::path& folder) {
        fs::path marker = folder / ("marker-" + std::to_string(++markers_));
        std::ofstream(marker) << "x";
        EXPECT_TRUE(arrive({{"created", marker.string()}}));
        std::vector<Event> out;
        auto all = events();
        for (size_t k = seen_; k < all.size(); ++k)
            if (all[k].second.find("/marker-") == std::string::npos) out.push_back(all[k]);
        seen_ = all.size();
        return out;
    }
    int markers_ = 0;
};

TEST_F(FilesE2E, AWatchingPageSeesTheHostsWritesOnTheFilesThemselves) {
    start();
    const fs::path base = host->home() / "project";
    fs::create_directories(base / "w");
    const std::string watched = (base / "watched.txt").string();
    std::ofstream(watched) << "old content";
    std::ofstream(base / "source") << "copied";
    ASSERT_TRUE(server.eval("main", "await harness.listen('file-changed'); return true;").ok);
    auto started = invoke("start_file_watching", "{paths: " + Json({(base / "w").string(), watched}).dump() + "}");
    ASSERT_TRUE(started.ok) << started.error;

    const std::string fresh = (base / "w/new.txt").string();
    const std::string copy = (base / "w/copy.txt").string();
    struct Case {
        std::string name;
        std::string command;
        Json args;
        std::vector<Event> wanted;
    } cases[] = {
        {"a new file", "write_file", Json{{"filePath", fresh}, {"content", "hello"}},
         {{"created", fresh}, {"modified", fresh}}},
        {"a copy", "copy_file", Json{{"source", (base / "source").string()}, {"destination", copy}},
         {{"created", copy}, {"modified", copy}}},
        {"an overwrite of the watched file", "write_file", Json{{"filePath", watched}, {"content", "new"}},
         {{"modified", watched}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = invoke(c.command, c.args.dump());
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(arrive(c.wanted));
        for (const auto& [type, path] : step_events(base / "w")) {
            EXPECT_NE(type, "deleted") << path;
            EXPECT_EQ(path, c.wanted.front().second) << "no event names another file, such as a temporary";
        }
    }
    // The watch on the written file is still in place: a later append is reported.
    std::ofstream(watched, std::ios::app) << "more";
    EXPECT_TRUE(arrive({{"modified", watched}}));
}

}  // namespace
}  // namespace corvanta::e2e
