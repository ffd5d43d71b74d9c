// The file commands on real files in temporary folders: results, exact error texts, and the
// safe forms (devices and pipes refused, a copy onto itself refused, deletes that never follow
// a link out of the tree, NUL in paths).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>

#include "tests/unit/files_support.hpp"

using namespace files_test;

namespace {

// Each test gets a fresh fixture, so its files and its harness are its own. `h` is declared after
// `tmp` and is therefore destroyed first, while the folder still exists. Tests that need other
// rights build a second CommandHarness inside run_in_child instead of using `h`.
class FileCommands : public ::testing::Test {
protected:
    TempDir tmp;
    CommandHarness h;

    // Builds the argument object a command receives. It starts from Json::object(), so an empty
    // list gives `{}` and not null, and a key named twice keeps its last value.
    Json args(std::initializer_list<std::pair<const char*, Json>> members) {
        Json j = Json::object();
        for (const auto& [k, v] : members) j[k] = v;
        return j;
    }
    Json path_arg(const std::string& p) { return args({{"filePath", p}}); }
};

// Sets access and modification time alike. Negative seconds give a time before 1970, and a symlink
// is stamped itself instead of its target. The ASSERT leaves only this helper, so a failure is
// recorded but the calling test runs on.
void set_mtime(const std::string& path, time_t secs, long nanos = 0) {
    timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The NUL is added as a one-character std::string because a "\0" literal would be read as an empty
// C string and vanish. For "a" and "b" the result has three characters.
std::string with_nul(const std::string& a, const std::string& b) { return a + std::string(1, '\0') + b; }

}  // namespace

// ---- read_file ------------------------------------------------------------------------------

TEST_F(FileCommands, ReadFileSizeLimitEncodingAndKinds) {
    // The limit is 1024 * 1024 = 1048576 bytes and is inclusive: this file is read, and the next
    // one, a single byte longer, is refused.
    write_file(tmp / "exact", std::string(1048576, 'a'));
    write_file(tmp / "over", std::string(1048577, 'a'));
    // 0xe9 announces a three-byte UTF-8 sequence, but the file ends there, so the content is not
    // valid UTF-8.
    write_file(tmp / "latin1", "caf\xe9");
    fs::create_directory(tmp / "dir");
    // Nobody opens this pipe for writing, so a plain blocking open for reading would wait forever
    // and the test with it.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

    auto exact = h.call("read_file", path_arg(tmp / "exact"));
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ((*exact)["size"], 1048576);
    EXPECT_EQ((*exact)["content"].get<std::string>().size(), 1048576u);

    // Full error texts by path. The last path has the existing file "exact" before its NUL: a path
    // cut at the NUL would be read successfully, so the expected error shows that the whole string
    // counts. The error repeats the path with the NUL in it, and std::string compares past it.
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {tmp / "over", "File too large (1048577 bytes). Maximum size is 1MB."},
        {tmp / "latin1", "Failed to read file: stream did not contain valid UTF-8"},
        {tmp / "dir", "Path is a directory, not a file: " + (tmp / "dir")},
        {tmp / "missing", "File does not exist: " + (tmp / "missing")},
        // A pipe without a writer and an endless device are refused instead of hanging or
        // filling memory.
        {tmp / "fifo", "Failed to read file: not a regular file (devices, pipes and sockets are not read)"},
        {"/dev/zero", "Failed to read file: not a regular file (devices, pipes and sockets are not read)"},
        {with_nul(tmp / "exact", "x"), "File does not exist: " + with_nul(tmp / "exact", "x")},
    };
    for (const auto& c : cases) EXPECT_EQ(h.error_of("read_file", path_arg(c.path)), c.error) << c.path;
}

TEST_F(FileCommands, ReadFileResultShapeAndTimestamps) {
    // Six characters but seven bytes, as é takes two in UTF-8; the `size` below counts bytes.
    write_file(tmp / "f.txt", "héllo\n");
    set_mtime(tmp / "f.txt", 1700000000, 123456789);
    auto result = h.call("read_file", path_arg(tmp / "f.txt"));
    ASSERT_TRUE(result.ok()) << result.error();
    // Comparing the dumped text checks the key order and the nested time object as well as the
    // values, including the nanoseconds to the last digit.
    EXPECT_EQ(result->dump(),
              R"({"content":"héllo\n","size":7,"modified":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789}})");

    // A time 100 seconds before the epoch has no unsigned `secs_since_epoch`, so the whole read
    // fails, although the content itself is readable.
    set_mtime(tmp / "f.txt", -100);
    EXPECT_EQ(h.error_of("read_file", path_arg(tmp / "f.txt")), "JSON error: SystemTime must be later than UNIX_EPOCH");
}

// ---- write_file, write_secure_file, read_secure_file ---------------------------------------

TEST_F(FileCommands, WriteFileCreatesParentsOfRelativePaths) {
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // which could leave the test early, so that later tests do not start in a temporary folder
    // that is gone.
    auto cwd = fs::current_path();
    fs::current_path(tmp.path());
    auto written = h.call("write_file", args({{"filePath", "a/b/c.txt"}, {"content", "grüße"}}));
    auto empty = h.call("write_file", args({{"filePath", "empty.txt"}, {"content", ""}}));
    fs::current_path(cwd);

    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(read_file(tmp / "a/b/c.txt"), "grüße");
    EXPECT_EQ((*written)["success"], true);
    // g, r and e take one byte each, ü and ß two each: 3 + 4 = 7.
    EXPECT_EQ((*written)["size"], 7);  // UTF-8 bytes
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a/b/c.txt").c_str(), &st), 0);
    // The reported time is checked against the file on disk, not against a clock, so a slow run
    // cannot make it differ.
    EXPECT_EQ((*written)["modified"]["secs_since_epoch"], st.st_mtim.tv_sec);
    // The keys are gathered in iteration order. "success", "size", "modified" is not alphabetical,
    // so an object type that sorts its keys would fail here.
    std::vector<std::string> keys;
    for (const auto& [k, v] : written->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "size", "modified"}));

    ASSERT_TRUE(empty.ok());
    // Empty content is a valid write: it reports size 0 and still creates the file.
    EXPECT_EQ((*empty)["size"], 0);
    EXPECT_TRUE(fs::exists(tmp / "empty.txt"));
}

// Each row pairs a command with a path it cannot write and the full text, system error number
// included, that the caller must receive.
TEST_F(FileCommands, WriteFailuresKeepTheirTexts) {
    write_file(tmp / "plain", "x");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directory(tmp / "dir");
    // The first row uses a regular file as the parent folder, so creating the parent fails before
    // any write. The last row shows the difference between the two commands: write_file makes
    // missing parents, write_secure_file does not and reports error 2.
    struct Case {
        std::string command;
        std::string path;
        std::string error;
    } cases[] = {
        {"write_file", tmp / "plain/child.txt", "Failed to create directory: File exists (os error 17)"},
        {"write_file", tmp / "dir", "Failed to write file: Is a directory (os error 21)"},
        // A pipe nobody reads fails at once instead of blocking the worker.
        {"write_file", tmp / "fifo", "Failed to write file: No such device or address (os error 6)"},
        {"write_file", with_nul(tmp / "x", "y"), "Failed to write file: file name contained an unexpected NUL byte"},
        {"write_secure_file", tmp / "missing/key.txt", "Failed to write file: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h.error_of(c.command, args({{"filePath", c.path}, {"content", "data"}})), c.error) << c.path;
    // Confirms that the failed write_secure_file did not create the parent folder on its way.
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// Three commands run in one child that sees the folder as read-only. Their errors come back joined
// by "|" because the child hands over a single text.
TEST_F(FileCommands, WriteFileReportsReadOnlyFileSystem) {
    fs::create_directory(tmp / "ro");
    // Created before the child starts, since nothing can be written in the folder from inside it.
    // delete_file needs an existing file to get as far as the read-only error.
    write_file(tmp / "ro/existing", "keep");
    std::string ro = tmp / "ro";
    auto outcome = run_in_child({ChildRights::ReadOnlyMount, ro}, [&] {
        CommandHarness child;
        return child.error_of("write_file", Json{{"filePath", ro + "/new.txt"}, {"content", "x"}}) + "|" +
               child.error_of("delete_file", Json{{"filePath", ro + "/existing"}}) + "|" +
               child.error_of("ensure_directory", Json{{"dirPath", ro + "/sub"}});
    });
    // Where the child cannot be given the rights it asks for, the test is skipped and not failed;
    // the text then holds the reason.
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text,
              "Failed to write file: Read-only file system (os error 30)|"
              "Failed to delete file: Read-only file system (os error 30)|"
              "Failed to create directory: Read-only file system (os error 30)");
    EXPECT_EQ(read_file(tmp / "ro/existing"), "keep");
}

// The disk fills: the space is reserved before any old byte changes, so the old content stays
// byte for byte (also when the process may not write in the folder, where no temporary could
// ever be made), and a file the command would have made is not left behind.
TEST_F(FileCommands, AFullDiskKeepsTheOldContentAndLeavesNoNewFile) {
    std::string mnt = tmp / "small";
    fs::create_directory(mnt);
    ::chmod(tmp.path().c_str(), 0755);
    // Mounting needs privileges a normal user lacks, so the test is skipped there. The size of 64k
    // is 65536 bytes for everything in the folder.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // 9000 bytes fit into the 65536 of the mount; the 200 * 1024 = 204800 bytes of `too_big` never
    // do, whether or not the old content is still there.
    const std::string good(9000, 'g');
    const std::string too_big(200 * 1024, 'n');
    // The copy source lies outside the small mount, where there is room for it. Its mode 0644,
    // with 0755 on the temporary folder, lets uid 65534 read it too.
    write_file(tmp / "big-source", too_big);
    ::chmod((tmp / "big-source").c_str(), 0644);
    const std::string no_space = "No space left on device (os error 28)";
    EnvGuard env;
    // Moves the application's data folder into the small mount, so that save_screenshot, which
    // takes no path, runs out of space there as well.
    env.set("XDG_DATA_HOME", mnt);
    // Rows without `unprivileged` run in this process through `h`, the others in a child. The
    // first five target the existing file "f", the last three a file that does not exist yet.
    struct Case {
        std::string command;
        Json args;
        std::string error;
        bool unprivileged;  // as uid 65534, for whom the folder is read-only
    } cases[] = {
        {"write_file", args({{"filePath", mnt + "/f"}, {"content", too_big}}), "Failed to write file: " + no_space, false},
        {"write_secure_file", args({{"filePath", mnt + "/f"}, {"content", too_big}}), "Failed to write file: " + no_space,
         false},
        {"copy_file", args({{"source", tmp / "big-source"}, {"destination", mnt + "/f"}}),
         "Failed to copy file: " + no_space, false},
        {"write_file", args({{"filePath", mnt + "/f"}, {"content", too_big}}), "Failed to write file: " + no_space, true},
        {"copy_file", args({{"source", tmp / "big-source"}, {"destination", mnt + "/f"}}),
         "Failed to copy file: " + no_space, true},
        // New files.
        {"write_file", args({{"filePath", mnt + "/new.txt"}, {"content", too_big}}), "Failed to write file: " + no_space,
         false},
        {"copy_file", args({{"source", tmp / "big-source"}, {"destination", mnt + "/copy"}}),
         "Failed to copy file: " + no_space, false},
        {"save_screenshot", args({{"imageData", Json(std::vector<int>(too_big.size(), 137))}}),
         "Failed to save screenshot: " + no_space, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.unprivileged ? " as uid 65534" : ""));
        // Every case starts from the same 9000 bytes, also the ones that write elsewhere, so a
        // damaged file cannot carry over into the next case. Mode 0666 lets uid 65534 write the
        // file although it cannot create anything beside it.
        write_file(mnt + "/f", good);
        ::chmod((mnt + "/f").c_str(), 0666);
        if (c.unprivileged) {
            auto outcome = run_in_child({ChildRights::Unprivileged}, [&] {
                CommandHarness child;
                return child.error_of(c.command, c.args);
            });
            if (outcome.skipped) GTEST_SKIP() << outcome.text;
            EXPECT_EQ(outcome.text, c.error);
        } else {
            EXPECT_EQ(h.error_of(c.command, c.args), c.error);
        }
        std::string now = read_file(mnt + "/f");
        // EXPECT_TRUE on the comparison keeps a failure from printing thousands of characters; the
        // size says enough.
        EXPECT_TRUE(now == good) << "the old 9000 bytes are now " << now.size() << " bytes";
        std::vector<std::string> names;
        // Folders are left out on purpose: a command may have made parent folders before the space
        // ran out. Any file besides "f", such as "new.txt", "copy" or a temporary, fails the
        // comparison below.
        for (const auto& e : fs::recursive_directory_iterator(mnt))
            if (!e.is_directory()) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"f"});
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// The file has mode 0640, which differs from the 0600 that write_secure_file gives new files, so
// the check shows that an existing mode wins over that default.
TEST_F(FileCommands, WritesKeepTheExistingModeAndFollowLinks) {
    write_file(tmp / "shared.txt", "old");
    ::chmod((tmp / "shared.txt").c_str(), 0640);
    fs::create_symlink(tmp / "shared.txt", tmp / "link.txt");
    for (const char* command : {"write_file", "write_secure_file"}) {
        // The command's name serves as the content, so the second round cannot pass on what the
        // first one left behind.
        ASSERT_TRUE(h.call(command, args({{"filePath", tmp / "link.txt"}, {"content", command}})).ok()) << command;
        EXPECT_EQ(read_file(tmp / "shared.txt"), command);
        // Had the write replaced the path instead of writing through it, link.txt would now be a
        // regular file and shared.txt would be unchanged.
        EXPECT_TRUE(fs::is_symlink(tmp / "link.txt"));
        struct stat st {};
        ASSERT_EQ(::stat((tmp / "shared.txt").c_str(), &st), 0);
        // The mask 07777 takes in the set-id and sticky bits besides the nine permission bits, so
        // an added special bit would show too.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << command;
    }
}

// What a plain write of the same file does, run as uid 65534 where rights matter (as root
// they do not bind): the system's permission checks, the sticky folder's rules, owner and mode
// are those of the file itself, never of a replacement.
TEST_F(FileCommands, WritesAreWritesOfTheSameFile) {
    ::chmod(tmp.path().c_str(), 0755);
    // Two plain numbers, neither of them root: the child runs as `me`, and `other` owns the files
    // of somebody else. chown takes numbers, so no accounts are needed.
    const uid_t me = 65534;
    const uid_t other = 65533;
    // The uid is used as the group as well. `me` and `other` therefore share no group, and on a
    // file of `other` only the last octal digit of the mode decides what `me` may do.
    auto own = [](const std::string& path, uid_t uid, mode_t mode) {
        ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    // A folder of mine, one of root's that I may not write, and a sticky one for everybody.
    fs::create_directory(tmp / "mine");
    own(tmp / "mine", me, 0755);
    fs::create_directory(tmp / "locked");
    // With 0755 and root as owner, `me` can reach files in here but can neither create nor rename
    // any. A write that goes through a temporary file and a rename would fail in this folder.
    own(tmp / "locked", 0, 0755);
    fs::create_directory(tmp / "sticky");
    // Everybody may create files here, but the sticky bit lets only the owner of a file, the owner
    // of the folder or root remove or rename it.
    own(tmp / "sticky", 0, 01777);
    // Two sources that differ in their bits: copying 0640 onto a 0666 file needs a change of mode,
    // copying 0666 onto it needs none.
    write_file(tmp / "source", "copied");
    own(tmp / "source", me, 0640);
    write_file(tmp / "source-666", "copied");
    own(tmp / "source-666", me, 0666);

    // The kernel's fs.protected_regular decides whether a create-open of another user's file
    // in a world-writable sticky folder is refused (1 and 2 refuse it).
    std::string protection = read_file("/proc/sys/fs/protected_regular");
    // An empty text or a leading 0 counts as no protection. The expected error of the
    // sticky-folder case follows from this, so the test fits either kernel setting.
    const bool sticky_refused = !protection.empty() && protection[0] != '0';
    const std::string denied = "Permission denied (os error 13)";
    const std::string not_permitted = "Operation not permitted (os error 1)";

    // `file` is created anew with `owner` and `mode` before the command runs, and `mode_after` is
    // what it must have afterwards. For the copy onto my own file that is 0640, taken from the
    // source, where it was 0600.
    struct Case {
        std::string name;
        std::string file;
        uid_t owner;
        mode_t mode;
        std::string command;
        std::string source;  // for copy_file
        std::string error;   // empty: written
        mode_t mode_after;
    } cases[] = {
        {"my own 0444 file", tmp / "mine/ro", me, 0444, "write_file", "", "Failed to write file: " + denied, 0444},
        {"my own 0444 file", tmp / "mine/ro", me, 0444, "write_secure_file", "", "Failed to write file: " + denied, 0444},
        {"my own 0444 file", tmp / "mine/ro", me, 0444, "copy_file", tmp / "source", "Failed to copy file: " + denied,
         0444},
        {"another's 0666 file in my folder", tmp / "mine/theirs", other, 0666, "write_file", "", "", 0666},
        {"another's 0666 file in a folder I may not write", tmp / "locked/theirs", other, 0666, "write_file", "", "", 0666},
        {"another's 0666 file in a sticky folder", tmp / "sticky/theirs", other, 0666, "write_file", "",
         sticky_refused ? "Failed to write file: " + denied : "", 0666},
        // A copy gives the destination the source's bits; on another's file that is refused
        // before any byte changes, unless the bits are the same already.
        {"copy onto another's 0666 file", tmp / "mine/theirs", other, 0666, "copy_file", tmp / "source",
         "Failed to copy file: " + not_permitted, 0666},
        {"copy of the same bits onto another's file", tmp / "locked/theirs", other, 0666, "copy_file",
         tmp / "source-666", "", 0666},
        {"copy onto my own 0600 file", tmp / "mine/private", me, 0600, "copy_file", tmp / "source", "", 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " by " + c.command);
        write_file(c.file, "old");
        // Set again for each case, because a path can occur in several rows and an earlier command
        // may have changed its mode.
        own(c.file, c.owner, c.mode);
        // Taken after owner and mode are set and before the command runs; its inode number is the
        // one the file must still have at the end.
        struct stat before {};
        ASSERT_EQ(::stat(c.file.c_str(), &before), 0);
        Json args = c.command == "copy_file" ? Json{{"source", c.source}, {"destination", c.file}}
                                              : Json{{"filePath", c.file}, {"content", "new"}};
        // The child returns an empty text for success, which matches the empty `error` of the rows
        // that are written, so one comparison covers both outcomes.
        auto outcome = run_in_child({ChildRights::Unprivileged}, [&] {
            CommandHarness child;
            auto r = child.call(c.command, args);
            return r.ok() ? std::string() : r.error();
        });
        if (outcome.skipped) GTEST_SKIP() << outcome.text;
        EXPECT_EQ(outcome.text, c.error);
        // A refused command must leave "old". Otherwise copy_file leaves the source's "copied" and
        // the write commands leave "new".
        std::string expected = !c.error.empty() ? "old" : c.command == "copy_file" ? "copied" : "new";
        EXPECT_EQ(read_file(c.file), expected);
        struct stat after {};
        ASSERT_EQ(::stat(c.file.c_str(), &after), 0);
        // A replacement put in place by a rename would have the right content but another inode
        // number, and usually another owner; these checks tell it from a write into the same file.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_mode & 07777, c.mode_after);
    }
    // Nothing but the files themselves in any of the folders.
    for (const char* folder : {"mine", "locked", "sticky"}) {
        // The cases create only "ro", "theirs" and "private" in these folders, so any other name
        // is something a command left behind.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp / folder)) names.insert(e.path().filename().string());
        for (const auto& n : names) EXPECT_TRUE(n == "ro" || n == "theirs" || n == "private") << folder << "/" << n;
    }
}

// Hard links stay one file, whichever name is written.
TEST_F(FileCommands, HardLinksStayOneFile) {
    // Each step writes through one name and reads through the other. If a command replaced its
    // target, the two names would part and the read would give the content of the step before.
    write_file(tmp / "a", "old");
    fs::create_hard_link(tmp / "a", tmp / "b");
    write_file(tmp / "source", "copied");
    ASSERT_TRUE(h.call("write_file", args({{"filePath", tmp / "a"}, {"content", "new"}})).ok());
    EXPECT_EQ(read_file(tmp / "b"), "new");
    ASSERT_TRUE(h.call("write_secure_file", args({{"filePath", tmp / "b"}, {"content", "secure"}})).ok());
    EXPECT_EQ(read_file(tmp / "a"), "secure");
    ASSERT_TRUE(h.call("copy_file", args({{"source", tmp / "source"}, {"destination", tmp / "a"}})).ok());
    EXPECT_EQ(read_file(tmp / "b"), "copied");
    // The count would be 1 if any of the three writes had put a new file in place of the old one.
    EXPECT_EQ(fs::hard_link_count(tmp / "a"), 2u);
}

TEST_F(FileCommands, SecureFilesArePlainTextWithoutLimits) {
    // 3 * 1048576 = 3145728 bytes, three times what read_file accepts; the secure commands have no
    // such limit in either direction.
    std::string big(3 * 1048576, 'k');
    auto written = h.call("write_secure_file", args({{"filePath", tmp / "s.txt"}, {"content", big}}));
    ASSERT_TRUE(written.ok()) << written.error();
    // The result is a bare `true`, not the object with size and time that write_file returns.
    EXPECT_EQ(*written, Json(true));
    EXPECT_EQ(read_file(tmp / "s.txt"), big);  // not encrypted
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "s.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // new files: owner only

    auto read = h.call("read_secure_file", path_arg(tmp / "s.txt"));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->get<std::string>().size(), big.size());

    fs::create_directory(tmp / "dir");
    // Neither 0xff nor 0xfe can occur anywhere in UTF-8.
    write_file(tmp / "bad", "\xff\xfe");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // A missing file gives the system's error text here, whereas read_file answers "File does not
    // exist" with the path. Callers see both wordings, so they must not be merged.
    EXPECT_EQ(h.error_of("read_secure_file", path_arg(tmp / "nope")),
              "Failed to read file: No such file or directory (os error 2)");
    EXPECT_EQ(h.error_of("read_secure_file", path_arg(tmp / "dir")), "Failed to read file: Is a directory (os error 21)");
    EXPECT_EQ(h.error_of("read_secure_file", path_arg(tmp / "bad")), "Failed to read file: stream did not contain valid UTF-8");
    EXPECT_EQ(h.error_of("read_secure_file", path_arg(tmp / "fifo")),
              "Failed to read file: not a regular file (devices, pipes and sockets are not read)");
    EXPECT_EQ(h.error_of("read_secure_file", path_arg("/dev/zero")),
              "Failed to read file: not a regular file (devices, pipes and sockets are not read)");
}

// ---- file_exists ------------------------------------------------------------------------------

TEST_F(FileCommands, FileExistsFollowsLinks) {
    write_file(tmp / "f", "x");
    fs::create_directory(tmp / "d");
    fs::create_symlink(tmp / "f", tmp / "link");
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    // The link counts by its target: "link" leads to a file and exists, "dangling" leads nowhere
    // and does not. The path ending in NUL would name the existing "f" if it were cut there, and
    // the expected answer is false.
    struct Case {
        std::string path;
        bool exists;
    } cases[] = {
        {tmp / "f", true},        {tmp / "d", true},          {tmp / "link", true}, {tmp / "dangling", false},
        {tmp / "missing", false}, {with_nul(tmp / "f", ""), false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(h.call("file_exists", path_arg(c.path)).value(), Json(c.exists)) << c.path;
}

TEST_F(FileCommands, FileExistsIsFalseBehindAFolderWithoutSearchRight) {
    // uid 65534 has to be able to pass through the temporary folder; otherwise the answer would
    // come from that folder and not from "locked".
    fs::permissions(tmp.path(), fs::perms::all);
    fs::create_directory(tmp / "locked");
    write_file(tmp / "locked/f", "x");
    // With no rights at all on the folder, uid 65534 cannot look up "f" in it. The file must exist
    // first, so it is written before this line.
    fs::permissions(tmp / "locked", fs::perms::none);
    std::string inside = tmp / "locked/f";
    auto outcome = run_in_child({ChildRights::Unprivileged}, [&] {
        CommandHarness child;
        // Both commands treat a file they cannot reach like one that is missing: file_exists
        // answers false without an error, and read_file says the file does not exist.
        return outcome_text(child.call("file_exists", Json{{"filePath", inside}})) + "|" +
               child.error_of("read_file", Json{{"filePath", inside}});
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "ok false|File does not exist: " + inside);
}

// ---- delete_file -------------------------------------------------------------------------------

TEST_F(FileCommands, DeleteRemovesFilesAndTreesButNeverFollowsLinks) {
    fs::create_directories(tmp / "tree/a/b");
    write_file(tmp / "tree/a/b/f", "x");
    fs::create_directories(tmp / "outside");
    write_file(tmp / "outside/precious", "keep");
    // This link leads out of the tree that is about to be deleted. A recursive delete that
    // descended into it would remove "precious".
    fs::create_directory_symlink(tmp / "outside", tmp / "tree/a/escape");
    write_file(tmp / "file", "x");
    fs::create_directory_symlink(tmp / "outside", tmp / "dirlink");
    // A second link, deleted below as "dirlink2/". With the trailing slash the system resolves the
    // path to the folder behind the link, so this spelling needs its own case.
    fs::create_directory_symlink(tmp / "outside", tmp / "dirlink2");

    // The log lines are part of what is checked. Their expected text follows the order of these
    // four calls and repeats each path as it was given, trailing slash included.
    std::string out = captured_stdout([&] {
        EXPECT_EQ(h.call("delete_file", path_arg(tmp / "file")).value(), Json(true));
        EXPECT_EQ(h.call("delete_file", path_arg(tmp / "tree")).value(), Json(true));
        EXPECT_EQ(h.call("delete_file", path_arg(tmp / "dirlink")).value(), Json(true));
        EXPECT_EQ(h.call("delete_file", path_arg(tmp / "dirlink2/")).value(), Json(true));
    });
    EXPECT_FALSE(fs::exists(tmp / "file"));
    EXPECT_FALSE(fs::exists(tmp / "tree"));
    EXPECT_FALSE(fs::is_symlink(tmp / "dirlink"));
    EXPECT_FALSE(fs::is_symlink(tmp / "dirlink2"));
    EXPECT_EQ(read_file(tmp / "outside/precious"), "keep");
    EXPECT_EQ(out, "[FileSystem] Deleting file: " + (tmp / "file") + "\n[FileSystem] ✅ File deleted successfully\n" +
                       "[FileSystem] Deleting file: " + (tmp / "tree") + "\n[FileSystem] ✅ File deleted successfully\n" +
                       "[FileSystem] Deleting file: " + (tmp / "dirlink") +
                       "\n[FileSystem] ✅ File deleted successfully\n" + "[FileSystem] Deleting file: " +
                       (tmp / "dirlink2/") + "\n[FileSystem] ✅ File deleted successfully\n");

    // The existence check follows links, so a link whose target is gone is reported with the same
    // text as a missing path.
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    EXPECT_EQ(h.error_of("delete_file", path_arg(tmp / "missing")), "File or directory does not exist: " + (tmp / "missing"));
    EXPECT_EQ(h.error_of("delete_file", path_arg(tmp / "dangling")), "File or directory does not exist: " + (tmp / "dangling"));
}

// The wording depends on the kind of the target: a folder gives "Failed to delete directory",
// while a file on a read-only mount gives "Failed to delete file".
TEST_F(FileCommands, DeleteOfAReadOnlyTreeFailsAsADirectory) {
    fs::create_directories(tmp / "ro/sub");
    write_file(tmp / "ro/sub/f", "x");
    std::string ro = tmp / "ro";
    auto outcome = run_in_child({ChildRights::ReadOnlyMount, ro}, [&] {
        CommandHarness child;
        return child.error_of("delete_file", Json{{"filePath", ro + "/sub"}});
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "Failed to delete directory: Read-only file system (os error 30)");
    // The file deep in the tree is still there, so the failed delete removed nothing on its way.
    EXPECT_TRUE(fs::exists(tmp / "ro/sub/f"));
}

// ---- copy_file ------------------------------------------------------------------------------------

TEST_F(FileCommands, CopyReplacesCreatesParentsAndCopiesPermissions) {
    write_file(tmp / "src", "new content");
    fs::permissions(tmp / "src", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // 26 bytes, replaced by the 11 of "new content". If the destination were not cut to length,
    // the last 15 old bytes would remain and the comparison would fail.
    write_file(tmp / "dst", "old content that is longer");
    fs::create_symlink(tmp / "src", tmp / "srclink");

    std::string out = captured_stdout([&] {
        EXPECT_EQ(h.call("copy_file", args({{"source", tmp / "src"}, {"destination", tmp / "dst"}})).value(), Json(true));
    });
    EXPECT_EQ(out, "[FileSystem] Copying file: " + (tmp / "src") + " -> " + (tmp / "dst") +
                       "\n[FileSystem] ✅ File copied successfully\n");
    EXPECT_EQ(read_file(tmp / "dst"), "new content");
    EXPECT_EQ(fs::status(tmp / "dst").permissions(), fs::status(tmp / "src").permissions());

    // The source is a link and the folders x/y do not exist: the copy makes the folders and takes
    // the content behind the link, not the link itself.
    ASSERT_TRUE(h.call("copy_file", args({{"source", tmp / "srclink"}, {"destination", tmp / "x/y/copy"}})).ok());
    EXPECT_EQ(read_file(tmp / "x/y/copy"), "new content");
    EXPECT_FALSE(fs::is_symlink(tmp / "x/y/copy"));
}

TEST_F(FileCommands, CopyFailuresAndTheSameFileOnBothSides) {
    write_file(tmp / "src", "precious");
    // A second name for the same file, whose path has nothing in common with "src". Comparing the
    // two paths as text would not notice that they are one file.
    fs::create_hard_link(tmp / "src", tmp / "hard");
    fs::create_directory(tmp / "dir");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    write_file(tmp / "plain", "x");
    // The rows go from bad sources over bad destinations to the three spellings of the same file.
    // The pipe is turned away by its kind, so the copy never waits for a writer.
    struct Case {
        std::string source;
        std::string destination;
        std::string error;
    } cases[] = {
        {tmp / "missing", tmp / "out", "Source file does not exist: " + (tmp / "missing")},
        {tmp / "dir", tmp / "out",
         "Failed to copy file: the source path is neither a regular file nor a symlink to a regular file"},
        {tmp / "fifo", tmp / "out",
         "Failed to copy file: the source path is neither a regular file nor a symlink to a regular file"},
        {tmp / "src", tmp / "plain/out", "Failed to create destination directory: File exists (os error 17)"},
        {tmp / "src", tmp / "dir", "Failed to copy file: Is a directory (os error 21)"},
        // The same file, by its name or by a hard link: refused before anything is truncated.
        {tmp / "src", tmp / "src", "Failed to copy file: source and destination are the same file"},
        {tmp / "src", tmp / "hard", "Failed to copy file: source and destination are the same file"},
        {tmp / "src", tmp / "./src", "Failed to copy file: source and destination are the same file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h.error_of("copy_file", args({{"source", c.source}, {"destination", c.destination}})), c.error)
            << c.source << " -> " << c.destination;
    // Checked after all rows: the source kept its content through the copies onto itself, and no
    // failed copy left an "out" behind.
    EXPECT_EQ(read_file(tmp / "src"), "precious");
    EXPECT_FALSE(fs::exists(tmp / "out"));
}

// ---- get_file_info ------------------------------------------------------------------------------

TEST_F(FileCommands, FileInfoNamesExtensionsAndKinds) {
    for (const char* name : {"archive.tar.gz", ".bashrc", "x.", "noext", ".a.b"}) write_file(tmp / name, "12345");
    fs::create_directory(tmp / "dir.d");
    // The extension is what follows the last dot, so "archive.tar.gz" gives "gz". A dot at the
    // very start or end gives none: ".bashrc" and "x." are empty, ".a.b" gives "b". A trailing "/"
    // or "/." is dropped before the name is taken, while "/" and a path ending in ".." have no
    // name.
    struct Case {
        std::string path;
        std::string name;
        std::string extension;
        bool is_directory;
        bool is_file;
    } cases[] = {
        {"/", "", "", true, false},
        {tmp / "archive.tar.gz", "archive.tar.gz", "gz", false, true},
        {tmp / ".bashrc", ".bashrc", "", false, true},
        {tmp / "x.", "x.", "", false, true},
        {tmp / "noext", "noext", "", false, true},
        {tmp / ".a.b", ".a.b", "b", false, true},
        {tmp / "dir.d/", "dir.d", "d", true, false},
        {tmp / "dir.d/.", "dir.d", "d", true, false},
        {tmp / "dir.d/..", "", "", true, false},
        {"/dev/null", "null", "", false, false},
    };
    for (const auto& c : cases) {
        auto info = h.call("get_file_info", path_arg(c.path));
        ASSERT_TRUE(info.ok()) << c.path << ": " << info.error();
        EXPECT_EQ((*info)["name"], c.name) << c.path;
        EXPECT_EQ((*info)["extension"], c.extension) << c.path;
        // The path comes back exactly as it was passed in: "dir.d/." stays that way although the
        // name is "dir.d".
        EXPECT_EQ((*info)["path"], c.path);
        EXPECT_EQ((*info)["is_directory"], c.is_directory) << c.path;
        EXPECT_EQ((*info)["is_file"], c.is_file) << c.path;
    }
    EXPECT_EQ(h.error_of("get_file_info", path_arg(tmp / "missing")),
              "File or directory does not exist: " + (tmp / "missing"));
}

TEST_F(FileCommands, FileInfoSizeTimePermissionsAndKeyOrder) {
    write_file(tmp / "ro.txt", "12345");
    // Mode 0440 has no write bit, which is what makes `writable` false below, also when the test
    // runs as root.
    fs::permissions(tmp / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
    set_mtime(tmp / "ro.txt", 1600000000, 999);
    auto info = h.call("get_file_info", path_arg(tmp / "ro.txt"));
    ASSERT_TRUE(info.ok());
    // Here the keys come in alphabetical order, unlike those of read_file, and `modified` is a
    // plain number of whole seconds: the 999 nanoseconds are dropped.
    EXPECT_EQ(info->dump(), R"({"extension":"txt","is_directory":false,"is_file":true,"modified":1600000000,"name":"ro.txt","path":")" +
                                (tmp / "ro.txt") + R"(","permissions":{"readable":true,"writable":false},"size":5})");

    // readable is no access test: it stays true for a file nobody may read.
    write_file(tmp / "none", "x");
    fs::permissions(tmp / "none", fs::perms::none);
    // Five seconds before the epoch become 0 here, whereas read_file fails on such a time.
    set_mtime(tmp / "none", -5);
    auto none = h.call("get_file_info", path_arg(tmp / "none"));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ((*none)["permissions"]["readable"], true);
    EXPECT_EQ((*none)["modified"], 0);  // before the epoch
}

// ---- ensure_directory, get_app_data_dir ----------------------------------------------------------

TEST_F(FileCommands, EnsureDirectory) {
    write_file(tmp / "file", "x");
    EXPECT_EQ(h.call("ensure_directory", args({{"dirPath", tmp / "a/b/c"}})).value(), Json(true));
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
    // Repeating the call on a folder that exists is a success, so callers need not check first.
    EXPECT_EQ(h.call("ensure_directory", args({{"dirPath", tmp / "a/b/c"}})).value(), Json(true));
    // The dots resolve to a/b/d, and the trailing slash does no harm. Only "d" is new at this
    // point.
    EXPECT_EQ(h.call("ensure_directory", args({{"dirPath", tmp / "a/./b/../b/d/"}})).value(), Json(true));
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/d"));
    // An empty path is accepted and answers true instead of giving an error.
    EXPECT_EQ(h.call("ensure_directory", args({{"dirPath", ""}})).value(), Json(true));
    // The two failures differ in their number: the path itself being a file gives error 17, a file
    // in the middle of the path gives error 20.
    EXPECT_EQ(h.error_of("ensure_directory", args({{"dirPath", tmp / "file"}})),
              "Failed to create directory: File exists (os error 17)");
    EXPECT_EQ(h.error_of("ensure_directory", args({{"dirPath", tmp / "file/sub"}})),
              "Failed to create directory: Not a directory (os error 20)");
    EXPECT_EQ(h.error_of("ensure_directory", Json::object()),
              "invalid args `dirPath` for command `ensure_directory`: command ensure_directory missing required key dirPath");
}

TEST_F(FileCommands, AppDataDirFollowsXdgRules) {
    EnvGuard env;
    env.set("HOME", tmp / "home");
    env.set("XDG_DATA_HOME", "/tmp/d");
    EXPECT_EQ(h.call("get_app_data_dir").value(), Json("/tmp/d/com.corvanta.desktop"));
    // A relative value does not count, as the XDG rules demand, so the folder falls back to
    // .local/share below HOME. The empty value further down is treated the same way.
    env.set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(h.call("get_app_data_dir").value(), Json(tmp / "home/.local/share/com.corvanta.desktop"));
    env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(h.call("get_app_data_dir").value(), Json(tmp / "home/.local/share/com.corvanta.desktop"));
    EXPECT_FALSE(fs::exists(tmp / "home"));  // never created
}

// The child runs as a user without a known home, and the three variables are cleared, so nothing
// is left to derive a folder from. Each command must then report "unknown path" and not fall back
// to some guessed place.
TEST_F(FileCommands, UnknownPathWithoutAnyHome) {
    auto outcome = run_in_child({ChildRights::UnknownUser}, [] {
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        CommandHarness child;
        std::string out;
        for (const char* command : {"get_app_data_dir", "get_resources", "get_config"}) out += child.error_of(command) + "|";
        // An empty array is valid `imageData`, so the arguments pass and the error comes from the
        // search for the folder.
        out += child.error_of("save_screenshot", Json{{"imageData", Json::array()}});
        return out;
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "unknown path|unknown path|unknown path|unknown path");
}

// ---- argument decoding --------------------------------------------------------------------------

TEST_F(FileCommands, ArgumentsAreCheckedBeforeTheBody) {
    EXPECT_EQ(h.error_of("read_file", Json::object()),
              "invalid args `filePath` for command `read_file`: command read_file missing required key filePath");
    // The source does not exist either, yet the error is about the missing key: the arguments are
    // decoded before the command looks at any path.
    EXPECT_EQ(h.error_of("copy_file", args({{"source", tmp / "a"}})),
              "invalid args `destination` for command `copy_file`: command copy_file missing required key destination");
    // Only the start of the message is checked for values of the wrong type, as it names the
    // argument; the rest of the text is left open.
    EXPECT_NE(h.error_of("write_file", args({{"filePath", 5}, {"content", "x"}})).find("invalid args `filePath`"),
              std::string::npos);
    // Image data is a list of bytes. 1 fits, 256 is one above the largest byte value 255, so the
    // whole argument is refused and the number is not wrapped to 0.
    EXPECT_NE(h.error_of("save_screenshot", args({{"imageData", Json::array({1, 256})}})).find("invalid args `imageData`"),
              std::string::npos);
}

// Vectors are compared, so the order of the table counts as well as its names; a new command must
// be added here in its place.
TEST_F(FileCommands, TableListsTheModulesTwentyCommands) {
    std::vector<std::string> names;
    for (const auto& e : corvanta::file_system_commands()) {
        names.emplace_back(e.name);
        // select_directory alone belongs to the blocking pool. A command added to the table on
        // another pool than Worker needs its own exception here.
        EXPECT_EQ(e.pool, e.name == "select_directory" ? corvanta::Pool::Blocking : corvanta::Pool::Worker) << e.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"read_secure_file", "write_secure_file", "get_app_data_dir",
                                               "ensure_directory", "get_file_tree", "read_file", "write_file",
                                               "file_exists", "select_directory", "save_screenshot",
                                               "compress_screenshot", "open_external_url", "get_app_version",
                                               "get_config", "get_resources", "start_file_watching",
                                               "stop_file_watching", "get_file_info", "copy_file", "delete_file"}));
}
