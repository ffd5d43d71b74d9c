// File watching over real inotify: event kinds and paths, new and moved folders, stop and
// replacement, and the failures (watch limit, a folder that may not be watched).
//
// Event timing is up to the kernel, so the checks wait with a deadline for the expected events
// in order as a subsequence of what arrived, instead of comparing whole lists.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/unit/files_support.hpp"

using namespace files_test;

namespace {

using Event = std::pair<std::string, std::string>;  // event_type, path

class Watching : public ::testing::Test {
protected:
    TempDir tmp;
    CommandHarness h;

    Expected<Json> start(const std::vector<std::string>& paths) {
        return h.call("start_file_watching", Json{{"paths", paths}});
    }
    std::vector<Event> events() {
        std::vector<Event> out;
        for (const auto& p : h.sink().payloads("file-changed")) out.emplace_back(p["event_type"], p["path"]);
        return out;
    }
    static bool contains_in_order(const std::vector<Event>& all, const std::vector<Event>& wanted) {
        size_t i = 0;
        for (const auto& e : all)
            if (i < wanted.size() && e == wanted[i]) ++i;
        return i == wanted.size();
    }
    // Waits until `wanted` appeared in order; reports what did arrive otherwise.
    ::testing::AssertionResult arrive(const std::vector<Event>& wanted) {
        if (wait_until([&] { return contains_in_order(events(), wanted); })) return ::testing::AssertionSuccess();
        std::string seen;
        for (const auto& [type, path] : events()) seen += "\n  " + type + " " + path;
        return ::testing::AssertionFailure() << "events seen:" << seen;
    }
    // Writes a new marker file into `folder` (a watched one) and waits for its event. The
    // watcher reads the kernel's queue in order, so once the marker is reported, everything
    // caused before it has been reported too (and the watcher has done the work those began).
    ::testing::AssertionResult settle(const fs::path& folder) {
        fs::path marker = folder / ("marker-" + std::to_string(++markers_));
        write_file(marker, "x");
        return arrive({{"created", marker}});
    }
    // Whether any event mentions `needle`. With a running watcher, call settle() first; after a
    // stop, the receive loop has ended and nothing can arrive any more.
    bool any_event_about(const std::string& needle) {
        for (const auto& [type, path] : events())
            if (path.find(needle) != std::string::npos) return true;
        return false;
    }
    // Events other than those of the marker files.
    std::vector<Event> events_but_markers() {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.second.find("/marker") == std::string::npos) out.push_back(e);
        return out;
    }
    int markers_ = 0;
};

}  // namespace

TEST_F(Watching, StartPrintsAndSkipsMissingPaths) {
    fs::create_directory(tmp / "here");
    Expected<Json> started = Json();
    std::string out = captured_stdout([&] { started = start({tmp / "gone", tmp / "here"}); });
    EXPECT_EQ(started.value(), Json(true));
    EXPECT_EQ(out, "[FileSystem] Starting file watching for 2 paths\n"
                   "[FileSystem] ⚠️  Path does not exist, skipping: " + (tmp / "gone") + "\n" +
                   "[FileSystem] ✅ Watching: " + (tmp / "here") + "\n");

    out = captured_stdout([&] { started = start({}); });
    EXPECT_EQ(started.value(), Json(true));
    // The empty start replaced the first watch, whose loop ended.
    EXPECT_EQ(out, "[FileSystem] Starting file watching for 0 paths\n[FileSystem] File watching stopped\n");
    write_file(tmp / "here/f", "x");
    EXPECT_FALSE(any_event_about("here"));
}

TEST_F(Watching, FileLifecycleInAWatchedFolder) {
    fs::create_directory(tmp / "sub");
    ASSERT_TRUE(start({tmp.path()}).ok());
    std::string f = tmp / "sub/f.txt";
    write_file(f, "abc");
    ASSERT_TRUE(arrive({{"created", f}, {"modified", f}}));
    h.sink().clear();

    {
        // The kernel merges identical notifications that are not read yet, so each write
        // waits for its own event.
        std::ofstream out(f, std::ios::app);
        out << "1" << std::flush;
        ASSERT_TRUE(arrive({{"modified", f}}));
        out << "2" << std::flush;
        ASSERT_TRUE(arrive({{"modified", f}, {"modified", f}}));
    }
    ASSERT_TRUE(settle(tmp.path()));
    EXPECT_EQ(events_but_markers().size(), 2u);  // nothing for closing the file
    h.sink().clear();

    (void)read_file(f);  // opening and reading report nothing
    ASSERT_TRUE(settle(tmp.path()));
    EXPECT_FALSE(any_event_about("f.txt"));

    fs::permissions(f, fs::perms::owner_read);
    ASSERT_TRUE(arrive({{"modified", f}}));
    std::string g = tmp / "sub/g.txt";
    fs::rename(f, g);
    ASSERT_TRUE(arrive({{"modified", f}, {"modified", g}}));
    fs::remove(g);
    ASSERT_TRUE(arrive({{"deleted", g}}));
}

TEST_F(Watching, PayloadShape) {
    ASSERT_TRUE(start({tmp.path()}).ok());
    auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string out = captured_stdout([&] {
        write_file(tmp / "p", "");
        ASSERT_TRUE(arrive({{"created", tmp / "p"}}));
    });
    auto payload = h.sink().payloads("file-changed").at(0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "event_type", "timestamp"}));
    EXPECT_GE(payload["timestamp"].get<int64_t>(), before.count());
    EXPECT_LE(payload["timestamp"].get<int64_t>(), before.count() + 5);
    EXPECT_NE(out.find("[FileSystem] File event: created - " + (tmp / "p") + "\n"), std::string::npos);
}

TEST_F(Watching, NewFoldersAreWatchedAndScanned) {
    ASSERT_TRUE(start({tmp.path()}).ok());
    fs::create_directory(tmp / "later");
    ASSERT_TRUE(arrive({{"created", tmp / "later"}}));
    write_file(tmp / "later/f", "x");
    ASSERT_TRUE(arrive({{"created", tmp / "later/f"}}));

    // A tree made at once: whatever lands before its watches exist is found by the scan.
    fs::create_directories(tmp / "x/y/z");
    write_file(tmp / "x/y/z/early", "x");
    ASSERT_TRUE(arrive({{"created", tmp / "x"}}));
    ASSERT_TRUE(arrive({{"created", tmp / "x/y"}}));
    ASSERT_TRUE(arrive({{"created", tmp / "x/y/z"}}));
    ASSERT_TRUE(arrive({{"created", tmp / "x/y/z/early"}}));
    write_file(tmp / "x/y/z/late", "x");
    ASSERT_TRUE(arrive({{"created", tmp / "x/y/z/late"}, {"modified", tmp / "x/y/z/late"}}));

    fs::remove(tmp / "x/y/z/early");
    fs::remove(tmp / "x/y/z/late");
    fs::remove(tmp / "x/y/z");
    ASSERT_TRUE(arrive({{"deleted", tmp / "x/y/z"}}));
}

TEST_F(Watching, ManyEventsOneEach) {
    ASSERT_TRUE(start({tmp.path()}).ok());
    constexpr int kFiles = 500;
    for (int i = 0; i < kFiles; ++i) write_file(tmp / ("f" + std::to_string(i)), "x");
    ASSERT_TRUE(wait_until([&] {
        int created = 0;
        for (const auto& [type, path] : events()) created += type == "created";
        return created >= kFiles;
    }));
    ASSERT_TRUE(settle(tmp.path()));
    int created = 0, modified = 0;
    for (const auto& [type, path] : events_but_markers()) {
        created += type == "created";
        modified += type == "modified";
    }
    EXPECT_EQ(created, kFiles);
    EXPECT_EQ(modified, kFiles);
}

TEST_F(Watching, RenamedFoldersKeepReportingUnderTheirNewName) {
    fs::create_directories(tmp / "old/inner");
    ASSERT_TRUE(start({tmp.path()}).ok());
    fs::rename(tmp / "old", tmp / "new");
    ASSERT_TRUE(arrive({{"modified", tmp / "old"}, {"modified", tmp / "new"}}));
    ASSERT_TRUE(settle(tmp.path()));
    h.sink().clear();
    write_file(tmp / "new/inner/f", "x");
    ASSERT_TRUE(arrive({{"created", tmp / "new/inner/f"}}));
    ASSERT_TRUE(settle(tmp.path()));
    EXPECT_FALSE(any_event_about("/old"));
}

TEST_F(Watching, FoldersMovedOutAreDroppedAndMovedInAreWatched) {
    fs::create_directories(tmp / "watched/leaving");
    fs::create_directories(tmp / "elsewhere/arriving/deep");
    ASSERT_TRUE(start({tmp / "watched"}).ok());

    fs::rename(tmp / "watched/leaving", tmp / "elsewhere/left");
    ASSERT_TRUE(arrive({{"modified", tmp / "watched/leaving"}}));
    // The watcher drops the folder once the pairing window has passed without a matching arrival,
    // when it next wakes: wait out the window (a lower bound of clock time, not a guess at
    // scheduling), then let two markers go through, so that a wake-up after the window surely
    // ran its check.
    auto moved = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - moved > std::chrono::milliseconds(100); }));
    ASSERT_TRUE(settle(tmp / "watched"));
    ASSERT_TRUE(settle(tmp / "watched"));
    write_file(tmp / "elsewhere/left/f", "x");
    ASSERT_TRUE(settle(tmp / "watched"));
    EXPECT_FALSE(any_event_about("left/f"));
    EXPECT_FALSE(any_event_about("leaving/f"));

    fs::rename(tmp / "elsewhere/arriving", tmp / "watched/arrived");
    ASSERT_TRUE(arrive({{"modified", tmp / "watched/arrived"}}));
    ASSERT_TRUE(settle(tmp / "watched"));  // the arrived tree is watched by now
    write_file(tmp / "watched/arrived/deep/g", "x");
    ASSERT_TRUE(arrive({{"created", tmp / "watched/arrived/deep/g"}}));
}

TEST_F(Watching, SingleFileWatch) {
    std::string f = tmp / "only.txt";
    write_file(f, "x");
    write_file(tmp / "other.txt", "x");
    ASSERT_TRUE(start({f}).ok());
    write_file(f, "y");
    ASSERT_TRUE(arrive({{"modified", f}}));
    // A file beside it is not reported; the watched file itself is the marker.
    write_file(tmp / "other.txt", "z");
    write_file(f, "z");
    ASSERT_TRUE(arrive({{"modified", f}, {"modified", f}}));
    EXPECT_FALSE(any_event_about("other"));
    h.sink().clear();
    fs::remove(f);
    ASSERT_TRUE(arrive({{"modified", f}, {"deleted", f}}));  // link count, then removal
}

// The host's own writes as a watcher sees them: the file itself is created and written, never
// a temporary beside it, and a watch on a file outlives writes to it.
TEST_F(Watching, HostWritesAreReportedForTheFileItself) {
    fs::create_directory(tmp / "w");
    std::string watched_file = tmp / "watched.txt";
    write_file(watched_file, "old content");
    write_file(tmp / "source", "copied");
    ASSERT_TRUE(start({tmp / "w", watched_file}).ok());
    struct Case {
        std::string name;
        std::string command;
        Json args;
        std::vector<Event> wanted;
    } cases[] = {
        {"a new file", "write_file", Json{{"filePath", tmp / "w/new.txt"}, {"content", "hello"}},
         {{"created", tmp / "w/new.txt"}, {"modified", tmp / "w/new.txt"}}},
        {"a new secure file", "write_secure_file", Json{{"filePath", tmp / "w/key.txt"}, {"content", "k"}},
         {{"created", tmp / "w/key.txt"}, {"modified", tmp / "w/key.txt"}}},
        {"a copy", "copy_file", Json{{"source", tmp / "source"}, {"destination", tmp / "w/copy.txt"}},
         {{"created", tmp / "w/copy.txt"}, {"modified", tmp / "w/copy.txt"}}},
        {"an overwrite of a watched file", "write_file", Json{{"filePath", watched_file}, {"content", "new"}},
         {{"modified", watched_file}}},
        {"an overwrite below the folder", "write_file", Json{{"filePath", tmp / "w/new.txt"}, {"content", "again"}},
         {{"modified", tmp / "w/new.txt"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.sink().clear();
        ASSERT_TRUE(h.call(c.command, c.args).ok());
        EXPECT_TRUE(arrive(c.wanted));
        ASSERT_TRUE(settle(tmp / "w"));
        for (const auto& [type, path] : events_but_markers()) {
            EXPECT_NE(type, "deleted") << path;
            EXPECT_TRUE(path == c.wanted.front().second) << type << " " << path;  // no temporary
        }
    }
    // The watch on the file is still there: a later append is reported.
    h.sink().clear();
    {
        std::ofstream out(watched_file, std::ios::app);
        out << "more" << std::flush;
    }
    EXPECT_TRUE(arrive({{"modified", watched_file}}));
}

TEST_F(Watching, RelativePathsReportAbsolutePaths) {
    fs::create_directory(tmp / "src");
    auto cwd = fs::current_path();
    fs::current_path(tmp.path());
    auto started = start({"src", "./src/"});
    fs::current_path(cwd);
    ASSERT_TRUE(started.ok());
    write_file(tmp / "src/main.cpp", "int main() {}");
    ASSERT_TRUE(arrive({{"created", tmp / "src/main.cpp"}}));
}

TEST_F(Watching, StopEndsDeliveryAndReleasesTheWatcher) {
    std::string out = captured_stdout([&] { EXPECT_EQ(h.call("stop_file_watching").value(), Json(true)); });
    EXPECT_EQ(out, "[FileSystem] Stopping file watching\n");

    ASSERT_TRUE(start({tmp.path()}).ok());
    out = captured_stdout([&] { EXPECT_EQ(h.call("stop_file_watching").value(), Json(true)); });
    EXPECT_EQ(out, "[FileSystem] Stopping file watching\n[FileSystem] File watching stopped\n");
    write_file(tmp / "after-stop", "x");
    EXPECT_FALSE(any_event_about("after-stop"));
}

TEST_F(Watching, SecondStartReplacesTheFirst) {
    fs::create_directory(tmp / "a");
    fs::create_directory(tmp / "b");
    ASSERT_TRUE(start({tmp / "a"}).ok());
    ASSERT_TRUE(start({tmp / "a", tmp / "b"}).ok());
    write_file(tmp / "a/f", "x");
    write_file(tmp / "b/g", "x");
    ASSERT_TRUE(arrive({{"created", tmp / "a/f"}}));
    ASSERT_TRUE(arrive({{"created", tmp / "b/g"}}));
    ASSERT_TRUE(settle(tmp / "a"));
    int created_f = 0;
    for (const auto& [type, path] : events()) created_f += (type == "created" && path == tmp / "a/f");
    EXPECT_EQ(created_f, 1);  // no duplicate from the replaced watch
}

TEST_F(Watching, WatchLimitIsReportedAndNothingStaysWatched) {
    fs::create_directories(tmp / "small");
    fs::create_directories(tmp / "big/a/b/c/d");
    std::string small = tmp / "small";
    std::string big = tmp / "big";
    auto outcome = run_in_child({ChildRights::InotifyWatchLimit, "", 3}, [&] {
        CommandHarness child;
        std::string out;
        std::string printed = captured_stdout([&] { out = child.error_of("start_file_watching", Json{{"paths", {small, big}}}); });
        write_file(small + "/f", "x");
        // A failed start never starts its receive loop, so nothing can arrive later.
        return out + "|" + std::to_string(child.sink().payloads("file-changed").size()) + "|" +
               std::to_string(printed.find("File watching stopped") != std::string::npos);
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    std::string prefix = "Failed to watch path " + big + ": inotify watch limit reached (fs.inotify.max_user_watches) at " + big + "/";
    EXPECT_EQ(outcome.text.rfind(prefix, 0), 0u) << outcome.text;
    EXPECT_EQ(outcome.text.substr(outcome.text.find('|')), "|0|0");  // no event, no receive loop

    auto at_root = run_in_child({ChildRights::InotifyWatchLimit, "", 0}, [&] {
        CommandHarness child;
        return child.error_of("start_file_watching", Json{{"paths", {small}}});
    });
    EXPECT_EQ(at_root.text, "Failed to watch path " + small + ": inotify watch limit reached (fs.inotify.max_user_watches)");
}

TEST_F(Watching, FolderThatMayNotBeWatched) {
    fs::permissions(tmp.path(), fs::perms::all);
    fs::create_directory(tmp / "fine");
    fs::permissions(tmp / "fine", fs::perms::all);
    fs::create_directory(tmp / "closed");
    fs::permissions(tmp / "closed", fs::perms::none);
    std::string fine = tmp / "fine";
    std::string closed = tmp / "closed";
    auto outcome = run_in_child({ChildRights::Unprivileged}, [&] {
        CommandHarness child;
        std::string out = child.error_of("start_file_watching", Json{{"paths", {fine, closed}}});
        write_file(fine + "/f", "x");  // the earlier path of the call is not left watched
        // A failed start never starts its receive loop, so nothing can arrive later.
        return out + "|" + std::to_string(child.sink().payloads("file-changed").size());
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "Failed to watch path " + closed + ": Permission denied (os error 13)|0");
}
