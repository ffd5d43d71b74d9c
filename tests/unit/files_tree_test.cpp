// get_file_tree on real folders: depth, skipped names, ordering, links, relative paths,
// non-UTF-8 names and failures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include "tests/unit/files_support.hpp"

using namespace files_test;

namespace {

// Calls get_file_tree as the dispatcher does: the call resolves with the JSON text the command
// wrote, or else with its value written out.
Expected<std::string> tree_text(CommandHarness& h, const std::string& project) {
    // The entry's body is run directly on a local invocation, because the text the command leaves
    // in `inv` has to be read after the body returns. A name missing from the table ends as an
    // error, not as an empty tree.
    for (const auto& entry : corvanta::file_system_commands()) {
        if (entry.name != "get_file_tree") continue;
        corvanta::Invocation inv;
        inv.command = "get_file_tree";
        inv.payload.body = Json{{"projectPath", project}};
        inv.window_label = "main";
        inv.app = &h.app();
        auto result = entry.body(inv);
        if (!result) return corvanta::err(result.error());
        // When the command wrote its own text, that text is the answer and the value in `result`
        // is ignored. The bytes are moved out as they stand, so tree_call can compare them
        // exactly.
        if (inv.result_json_text) return std::move(*inv.result_json_text);
        return corvanta::dump_json(*result);
    }
    return corvanta::err("no get_file_tree command");
}

// The tree a call resolves with. Its text must be exactly what the JSON library writes for the
// value it holds (member order, escapes, numbers).
Expected<Json> tree_call(CommandHarness& h, const std::string& project) {
    auto text = tree_text(h, project);
    if (!text) return corvanta::err(text.error());
    auto parsed = corvanta::parse_json(*text);
    if (!parsed) return corvanta::err("not JSON: " + parsed.error());
    EXPECT_EQ(*text, corvanta::dump_json(*parsed));
    return parsed;
}

// Each test gets a fresh folder and a fresh application. Members are destroyed in reverse order,
// so `h` has to stay below `tmp`: the harness is then gone before the folder object is destroyed.
class FileTree : public ::testing::Test {
protected:
    TempDir tmp;
    CommandHarness h;

    Json tree(const std::string& project) {
        auto result = tree_call(h, project);
        // The error text is read only when the expectation fails, since the streamed message is
        // evaluated only then. After a failure the test goes on with a null value.
        EXPECT_TRUE(result.ok()) << result.error();
        return result ? *result : Json();
    }
    // Keeps the order of the nodes, so comparing with a list checks the sorting as well as the
    // contents.
    static std::vector<std::string> names(const Json& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n["name"]);
        return out;
    }
};

}  // namespace

TEST_F(FileTree, MissingAndEmptyProjects) {
    // A missing project is no error: the call succeeds with an empty array and prints one line,
    // which is why standard output is captured around it.
    std::string out = captured_stdout([&] { EXPECT_EQ(tree(tmp / "nope"), Json::array()); });
    EXPECT_EQ(out, "Project path does not exist: " + (tmp / "nope") + "\n");
    fs::create_directory(tmp / "empty");
    EXPECT_EQ(tree(tmp / "empty"), Json::array());
}

TEST_F(FileTree, SkipsHiddenEntriesAndNodeModulesBeforeLookingAtThem) {
    // "Node_Modules" differs from the skipped name only in case and must be listed, so the match
    // has to be case-sensitive.
    for (const char* d : {".git", "node_modules", "Node_Modules", "src"}) fs::create_directories(tmp / d);
    write_file(tmp / "README.md", "# hi");
    write_file(tmp / ".env", "x");
    write_file(tmp / "src/node_modules", "a file of that name is skipped too");
    // Never examined, so an unreadable skipped folder causes no failure.
    fs::permissions(tmp / ".git", fs::perms::none);
    auto nodes = tree(tmp.path());
    // "README.md" comes last although "R" sorts before "s", because folders precede files.
    EXPECT_EQ(names(nodes), (std::vector<std::string>{"Node_Modules", "src", "README.md"}));
    // The only entry of src is the file named node_modules, so an empty array shows that skipping
    // also holds below the top level and for files.
    EXPECT_EQ(nodes[1]["children"], Json::array());
}

TEST_F(FileTree, ThreeLevelsDeep) {
    // a is level one, b level two and c level three. c is therefore listed as a node, while d and
    // deep.txt inside it must not appear.
    fs::create_directories(tmp / "a/b/c/d");
    write_file(tmp / "a/b/c/deep.txt", "x");
    auto nodes = tree(tmp.path());
    ASSERT_EQ(names(nodes), std::vector<std::string>{"a"});
    const Json& b = nodes[0]["children"][0];
    EXPECT_EQ(b["name"], "b");
    const Json& c = b["children"][0];
    EXPECT_EQ(c["name"], "c");
    EXPECT_EQ(c["is_directory"], true);
    EXPECT_EQ(c["children"], Json::array());  // the third level is not opened
    EXPECT_EQ(c["size"], nullptr);
}

TEST_F(FileTree, FoldersFirstThenRawByteOrder) {
    for (const char* f : {"b.txt", "A.txt", "a.txt", "file2", "file10", "B"}) write_file(tmp / f, "x");
    for (const char* d : {"z", "y", "Z"}) fs::create_directory(tmp / d);
    // In byte order uppercase comes before lowercase, so "Z" precedes "y", and "file10" precedes
    // "file2" because "1" is less than "2". "B" is a file here and sorts among the files.
    EXPECT_EQ(names(tree(tmp.path())),
              (std::vector<std::string>{"Z", "y", "z", "A.txt", "B", "a.txt", "b.txt", "file10", "file2"}));
}

TEST_F(FileTree, NodeShapeSizesAndLinks) {
    write_file(tmp / "f.txt", "12345");
    fs::create_directory(tmp / "dir");
    // Both link targets are relative, so the sizes expected below don't depend on where the
    // temporary folder lies: "dir" has 3 bytes and "missing-target" has 14.
    fs::create_directory_symlink("dir", tmp / "dirlink");
    fs::create_symlink("missing-target", tmp / "dangling");
    // The second element is the modification time. Its 5 nanoseconds show that the fraction is
    // reported and not rounded away.
    timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "f.txt").c_str(), times, 0), 0);

    auto nodes = tree(tmp.path());
    ASSERT_EQ(names(nodes), (std::vector<std::string>{"dir", "dangling", "dirlink", "f.txt"}));
    // The whole text is compared, which also fixes the member order and the explicit null for a
    // file's children.
    EXPECT_EQ(nodes[3].dump(), R"({"name":"f.txt","path":")" + (tmp / "f.txt") +
                                   R"(","is_directory":false,"children":null,"size":5,"modified":{"secs_since_epoch":1700000000,"nanos_since_epoch":5}})");
    // Links are never followed: a link to a folder is no folder, its size is its target's length.
    EXPECT_EQ(nodes[2]["is_directory"], false);
    EXPECT_EQ(nodes[2]["children"], nullptr);
    EXPECT_EQ(nodes[2]["size"], 3);
    EXPECT_EQ(nodes[1]["size"], 14);
    EXPECT_EQ(nodes[0]["children"], Json::array());
    EXPECT_EQ(nodes[0]["size"], nullptr);
    EXPECT_TRUE(nodes[0]["modified"].is_object());
}

TEST_F(FileTree, PathsKeepTheFormOfTheProjectPath) {
    fs::create_directory(tmp / "p");
    write_file(tmp / "p/a", "x");
    fs::create_directory(tmp / "p/sub");
    write_file(tmp / "p/sub/b", "x");
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the checks, which only compare strings.
    auto cwd = fs::current_path();
    fs::current_path(tmp / "p");
    auto dot = tree(".");
    fs::current_path(tmp.path());
    // The trailing slash must not be doubled: the children read "p/sub", not "p//sub".
    auto relative = tree("p/");
    fs::current_path(cwd);
    EXPECT_EQ(dot[0]["path"], "./sub");
    EXPECT_EQ(dot[0]["children"][0]["path"], "./sub/b");
    EXPECT_EQ(dot[1]["path"], "./a");
    EXPECT_EQ(relative[0]["path"], "p/sub");
    EXPECT_EQ(relative[1]["path"], "p/a");
}

TEST_F(FileTree, NonUtf8NamesAndOldTimes) {
    write_file(tmp / "caf\xe9", "x");
    write_file(tmp / ".\xff", "x");  // starts with a dot, but its name is not UTF-8: listed as "?"
    write_file(tmp / "old", "x");
    timespec times[2] = {{-1000, 0}, {-1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "old").c_str(), times, 0), 0);
    auto nodes = tree(tmp.path());
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(names(nodes), (std::vector<std::string>{"?", "?", "old"}));
    // Both nodes are named "?", so the name can't tell them apart. The paths are compared as a
    // set, leaving the order of the two open.
    std::set<std::string> paths{nodes[0]["path"], nodes[1]["path"]};
    EXPECT_TRUE(paths.count(tmp / "caf\xEF\xBF\xBD"));
    EXPECT_TRUE(paths.count(tmp / ".\xEF\xBF\xBD"));
    // One entry with a time before the epoch gives null instead of failing the whole tree.
    EXPECT_EQ(nodes[2]["modified"], nullptr);
}

TEST_F(FileTree, NamesThatAreNotUtf8SortAsShownAndTheirFoldersMarkTheChildPaths) {
    for (const char* f : {"b", "@", ">", "\xff"}) write_file(tmp / f, "x");
    // This folder is shown as "?" too, yet comes first because folders precede files.
    fs::create_directory(tmp / "bad\xe9");
    write_file(tmp / "bad\xe9/ok", "x");
    auto nodes = tree(tmp.path());
    // "?" sorts between ">" and "@"; the raw byte 0xFF would sort last.
    EXPECT_EQ(names(nodes), (std::vector<std::string>{"?", ">", "?", "@", "b"}));
    // In paths the invalid byte becomes U+FFFD (bytes EF BF BD), while the name becomes "?". Such
    // a path no longer spells the name on disk.
    EXPECT_EQ(nodes[0]["path"], tmp / "bad\xEF\xBF\xBD");
    ASSERT_EQ(nodes[0]["children"].size(), 1u);
    EXPECT_EQ(nodes[0]["children"][0]["name"], "ok");
    EXPECT_EQ(nodes[0]["children"][0]["path"], tmp / "bad\xEF\xBF\xBD/ok");
    EXPECT_EQ(nodes[2]["path"], tmp / "\xEF\xBF\xBD");
}

TEST_F(FileTree, NamesAndPathsAreEscapedAsJson) {
    // The project's own name holds a quote and a backslash, so the part of each path that comes
    // from the caller needs escaping too.
    std::string project = tmp / "p\"q\\";
    fs::create_directory(project);
    const std::set<std::string> files{"quote\"", "back\\slash", "ws\b\f\n\r\t", "ctl\x01\x1f",
                                      "del\x7f", "caf\xc3\xa9", "smile\xf0\x9f\x98\x80"};
    for (const auto& f : files) write_file(project + "/" + f, "x");
    auto nodes = tree(project);
    std::set<std::string> shown;
    for (const auto& n : nodes) {
        shown.insert(n["name"].get<std::string>());
        EXPECT_EQ(n["path"], project + "/" + n["name"].get<std::string>());
    }
    EXPECT_EQ(shown, files);
    // Controls as lowercase \u escapes, DEL and non-ASCII bytes as they stand.
    auto text = tree_text(h, project);
    ASSERT_TRUE(text.ok()) << text.error();
    // The raw strings hold the escapes just as they stand in the JSON text. The last one is the
    // end of a path: the project's quote and backslash are escaped, the slash after them is not.
    for (const char* written : {R"("name":"ctl\u0001\u001f")", R"("name":"ws\b\f\n\r\t")", "\"name\":\"del\x7f\"",
                                "\"name\":\"caf\xc3\xa9\"", R"(\"q\\/quote\"")"})
        EXPECT_NE(text->find(written), std::string::npos) << written;
}

TEST_F(FileTree, ManyFoldersAtTheTopKeepTheirOwnChildren) {
    // More folders at the top than are listed at once, with files between them.
    for (int i = 0; i < 24; ++i) {
        // Two digits make byte order equal number order, so folder i is found at index i.
        // Unpadded, "d10" would sort before "d2".
        std::string d = fmt::format("d{:02}", i);
        fs::create_directories(tmp / (d + "/sub"));
        // The file in folder i is i bytes long, so children attached to the wrong folder show up
        // as a wrong size. d00 also covers an empty file, whose size is 0 and not null.
        write_file(tmp / (d + "/in-" + d), std::string(static_cast<size_t>(i), 'x'));
        write_file(tmp / (d + "/sub/deep"), "x");
        write_file(tmp / fmt::format("f{:02}", i), "x");
    }
    auto nodes = tree(tmp.path());
    ASSERT_EQ(nodes.size(), 48u);
    for (int i = 0; i < 24; ++i) {
        std::string d = fmt::format("d{:02}", i);
        const Json& folder = nodes[static_cast<size_t>(i)];
        EXPECT_EQ(folder["name"], d);
        ASSERT_EQ(folder["children"].size(), 2u) << d;
        EXPECT_EQ(folder["children"][0]["path"], tmp / (d + "/sub"));
        EXPECT_EQ(folder["children"][0]["children"][0]["path"], tmp / (d + "/sub/deep"));
        EXPECT_EQ(folder["children"][1]["path"], tmp / (d + "/in-" + d));
        EXPECT_EQ(folder["children"][1]["size"], i);
        EXPECT_EQ(nodes[static_cast<size_t>(24 + i)]["name"], fmt::format("f{:02}", i));
    }
}

TEST_F(FileTree, AFileAsProjectFails) {
    write_file(tmp / "f", "x");
    EXPECT_EQ(h.error_of("get_file_tree", Json{{"projectPath", tmp / "f"}}),
              "Failed to read directory " + (tmp / "f") + ": Not a directory (os error 20)");
}

TEST_F(FileTree, UnreadableFolderFailsOnLevelTwoButNotOnLevelThree) {
    fs::permissions(tmp.path(), fs::perms::all);
    // Under p2 the locked folder is on level two, whose folders are opened, so the call fails.
    // Under p3 it is on level three, where it is listed but not opened.
    fs::create_directories(tmp / "p2/a/locked");
    fs::create_directories(tmp / "p3/a/b/locked");
    write_file(tmp / "p2/a/locked/f", "x");
    fs::permissions(tmp / "p2/a/locked", fs::perms::none);
    fs::permissions(tmp / "p3/a/b/locked", fs::perms::none);
    std::string p2 = tmp / "p2";
    std::string p3 = tmp / "p3";
    auto outcome = run_in_child({ChildRights::Unprivileged}, [&] {
        // Only the returned text crosses the pipe. An expectation that fails in the child doesn't
        // fail the parent's test, so both results are joined with "|" and compared outside.
        CommandHarness child;
        auto deep = tree_call(child, p3);
        return child.error_of("get_file_tree", Json{{"projectPath", p2}}) + "|" +
               (deep ? (*deep)[0]["children"][0]["children"].dump() : deep.error());
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "Failed to read directory " + p2 + "/a/locked: Permission denied (os error 13)|" +
                                R"([{"name":"locked","path":")" + p3 + R"(/a/b/locked","is_directory":true,"children":[],"size":null,"modified":)" +
                                [&] {
                                    struct stat st {};
                                    ::stat((p3 + "/a/b/locked").c_str(), &st);
                                    // Doubled braces are literal ones for fmt. The closing run
                                    // gives two braces and a bracket, ending the time, the node
                                    // and the array.
                                    return fmt::format(R"({{"secs_since_epoch":{},"nanos_since_epoch":{}}}}}])",
                                                       st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
                                }());
}

TEST_F(FileTree, TheFailureReportedIsThatOfTheFirstListedEntry) {
    // Every folder at the top fails; the first one listed meets its failure last, after
    // looking at many files.
    fs::permissions(tmp.path(), fs::perms::all);
    std::string p = tmp / "p";
    for (int i = 0; i < 12; ++i) fs::create_directories(p + fmt::format("/d{:02}/locked", i));
    std::vector<std::string> listed;
    {
        // The folder is asked for its own order, since readdir promises no sorting and d00 need
        // not come first.
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.c_str()), &::closedir);
        ASSERT_TRUE(dir);
        while (dirent* e = ::readdir(dir.get()))
            if (e->d_name[0] != '.') listed.emplace_back(e->d_name);
    }
    ASSERT_EQ(listed.size(), 12u);
    // The files go inside the first listed folder, so the entries of the project folder itself
    // stay as they were read.
    for (int i = 0; i < 2000; ++i) write_file(p + "/" + listed[0] + fmt::format("/f{}", i), "x");
    for (const auto& d : listed) fs::permissions(p + "/" + d + "/locked", fs::perms::none);
    auto outcome = run_in_child({ChildRights::Unprivileged}, [&] {
        CommandHarness child;
        std::string seen;
        // Three runs give an answer that depends on timing a chance to differ.
        for (int run = 0; run < 3; ++run) seen += child.error_of("get_file_tree", Json{{"projectPath", p}}) + "\n";
        return seen;
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    std::string first =
        "Failed to read directory " + p + "/" + listed[0] + "/locked: Permission denied (os error 13)\n";
    EXPECT_EQ(outcome.text, first + first + first);
}
