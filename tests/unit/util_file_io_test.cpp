// The bounded reader, the plain writer and the stores' replacing writer against real files,
// pipes, links and a small tmpfs; a seccomp filter stands in for file systems without fallocate.
#include "util/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/forked_child.hpp"
#include "tests/unit/secure_support.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;
using namespace corvanta;

namespace {

using testing_support::TempDir;

void put(const fs::path& p, const std::string& text) { testing_support::write_file(p, text); }
std::string get(const fs::path& p) { return testing_support::read_file(p); }

// The directory iterator leaves out only the dot and dot-dot entries, so a forgotten temporary
// with a leading dot would be listed too.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

mode_t mode_of(const fs::path& p) { return testing_support::file_mode(p); }

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

// Runs `check` in a forked child in which fallocate(2) fails with `errnum` (a seccomp filter),
// and returns its text. Call before the test starts a thread.
std::string with_fallocate_failing(int errnum, const std::function<std::string()>& check) {
    auto text = test_support::text_of_forked_child([&]() -> std::string {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fallocate, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(errnum) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return "seccomp refused";
        return check();
    });
    return text.value_or("seccomp refused");
}

std::string outcome(const Expected<void>& r) { return r ? "ok" : r.error(); }

}  // namespace

TEST(FileIoRead, RefusesWhatIsNotABoundedRegularFile) {
    TempDir dir;
    put(dir / "small", "hello");
    put(dir / "big", std::string(100, 'x'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "small", dir / "link");
    fs::create_directory(dir / "folder");

    struct Case {
        std::string name;
        std::string path;
        file_io::Links links;
        std::string error;  // empty: reads "hello"
    };
    // The cap is 10 bytes, so the 5-byte file passes and the 100-byte one does not. The NUL case
    // gives an explicit length, since a plain literal would end at the NUL. A path with such a
    // byte would be cut short by the system call and open the existing small file, which is why it
    // must be refused beforehand.
    const Case cases[] = {
        {"regular", (dir / "small").string(), file_io::Links::Follow, ""},
        {"link followed", (dir / "link").string(), file_io::Links::Follow, ""},
        {"link not followed", (dir / "link").string(), file_io::Links::NoFollow, process::os_error_text(ELOOP)},
        {"over the cap", (dir / "big").string(), file_io::Links::Follow, "file is larger than 10 bytes"},
        // Would block for ever without a non-blocking open.
        {"fifo without writer", (dir / "fifo").string(), file_io::Links::Follow, "not a regular file"},
        // Would read for ever without the type check.
        {"link to /dev/zero", (dir / "zero").string(), file_io::Links::Follow, "not a regular file"},
        {"folder", (dir / "folder").string(), file_io::Links::Follow, process::os_error_text(EISDIR)},
        {"missing", (dir / "none").string(), file_io::Links::Follow, process::os_error_text(ENOENT)},
        {"NUL in the path", (dir / "small").string() + std::string("\0.bak", 5), file_io::Links::Follow,
         "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = file_io::read_file_capped(c.path, 10, c.links);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, "hello");
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(FileIoRead, StopsOneByteAfterTheLimitAndReportsTheIdentity) {
    TempDir dir;
    put(dir / "f", std::string(1000, 'a'));
    // With a limit of 99 the reader takes 100 bytes: the extra one proves that there is more
    // without reading all 1000. The size at open still reports the full length.
    auto got = file_io::read_regular_file((dir / "f").string(), 99);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->over_limit);
    EXPECT_EQ(got->bytes.size(), 100u);
    EXPECT_EQ(got->size_at_open, 1000u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(got->ino, st.st_ino);
    // A limit equal to the size is not exceeded, so the comparison is strict.
    auto exact = file_io::read_regular_file((dir / "f").string(), 1000);
    ASSERT_TRUE(exact.ok());
    EXPECT_FALSE(exact->over_limit);
}

// ---- the plain writer ------------------------------------------------------------------------

TEST(FileIoPlainWrite, WritesTheSameFileInPlace) {
    TempDir dir;
    mode_t old_mask = ::umask(022);
    struct Case {
        std::string name;
        std::string old_content;  // empty: no file before
        mode_t old_mode;
        std::string content;
        mode_t create_mode;
        mode_t mode_after;
    };
    const Case cases[] = {
        {"new file", "", 0, "one", 0666, 0644},
        {"new private file", "", 0, "s", 0600, 0600},
        {"longer than before", "old", 0640, "newer content", 0600, 0640},
        {"shorter than before", std::string(100000, 'o'), 0604, "short", 0666, 0604},
        {"emptied", "old", 0644, "", 0666, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir / c.name;
        ino_t ino = 0;
        if (!c.old_content.empty()) {
            put(file, c.old_content);
            ::chmod(file.c_str(), c.old_mode);
            ino = stat_of(file).st_ino;
        }
        ASSERT_TRUE(file_io::write_file_in_place(file.string(), c.content, c.create_mode).ok());
        EXPECT_EQ(get(file), c.content);
        EXPECT_EQ(mode_of(file), c.mode_after);
        if (ino != 0) {
            EXPECT_EQ(stat_of(file).st_ino, ino) << "the same file, not a replacement";
        }
    }
    ::umask(old_mask);

    // Hard links stay one file; links are followed, relative ones from their folder, and a
    // dangling one gets its target made.
    put(dir / "a", "old");
    fs::create_hard_link(dir / "a", dir / "b");
    ASSERT_TRUE(file_io::write_file_in_place((dir / "a").string(), "new", 0666).ok());
    EXPECT_EQ(get(dir / "b"), "new");
    EXPECT_EQ(stat_of(dir / "a").st_nlink, 2u);
    fs::create_directory(dir / "sub");
    put(dir / "sub" / "target", "before");
    fs::create_symlink("sub/target", dir / "rel-link");
    fs::create_symlink(dir / "sub" / "fresh", dir / "dangling");
    ASSERT_TRUE(file_io::write_file_in_place((dir / "rel-link").string(), "after", 0666).ok());
    ASSERT_TRUE(file_io::write_file_in_place((dir / "dangling").string(), "made", 0666).ok());
    EXPECT_TRUE(fs::is_symlink(dir / "rel-link"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(get(dir / "sub" / "target"), "after");
    EXPECT_EQ(get(dir / "sub" / "fresh"), "made");

    // Devices and pipes are written as they are: /dev/null takes the bytes, a pipe without a
    // reader fails at once.
    fs::create_symlink("/dev/null", dir / "null-link");
    ASSERT_TRUE(file_io::write_file_in_place((dir / "null-link").string(), "gone", 0666).ok());
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(outcome(file_io::write_file_in_place((dir / "fifo").string(), "x", 0666)), process::os_error_text(ENXIO));
    EXPECT_EQ(outcome(file_io::write_file_in_place((dir / "sub").string(), "x", 0666)), process::os_error_text(EISDIR));
    EXPECT_EQ(outcome(file_io::write_file_in_place((dir / "a").string() + std::string("\0x", 2), "x", 0666)),
              "file name contained an unexpected NUL byte");

    // Nothing else was made anywhere.
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(dir / c.name)) << c.name;
    EXPECT_EQ(names_in(dir / "sub"), (std::set<std::string>{"target", "fresh"}));
    EXPECT_EQ(names_in(dir.path()).size(), std::size(cases) + 7);
}

// The disk fills: the reservation fails before any old byte changes.
TEST(FileIoPlainWrite, AFullDiskLeavesTheOldContentAndNoNewFile) {
    TempDir dir;
    fs::path mnt = dir / "mnt";
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string good(9000, 'g');
    put(mnt / "f", good);
    const ino_t ino = stat_of(mnt / "f").st_ino;
    EXPECT_EQ(outcome(file_io::write_file_in_place((mnt / "f").string(), std::string(200 * 1024, 'n'), 0666)),
              process::os_error_text(ENOSPC));
    EXPECT_TRUE(get(mnt / "f") == good) << "the old content changed";
    EXPECT_EQ(stat_of(mnt / "f").st_ino, ino);
    EXPECT_EQ(outcome(file_io::write_file_in_place((mnt / "new").string(), std::string(200 * 1024, 'n'), 0666)),
              process::os_error_text(ENOSPC));
    EXPECT_EQ(names_in(mnt), (std::set<std::string>{"f"}));
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// Reservations refused in other ways fail the same way; a file system that cannot reserve at
// all is written as a plain write would write it.
TEST(FileIoPlainWrite, WhenTheReservationIsRefusedOrNotSupported) {
    TempDir dir;
    struct Case {
        int errnum;
        std::string expected;  // the outcome of growing a file from "old" to 100000 bytes
    };
    const Case cases[] = {
        {ENOSPC, process::os_error_text(ENOSPC)},
        {EDQUOT, process::os_error_text(EDQUOT)},
        {EFBIG, process::os_error_text(EFBIG)},
        {EOPNOTSUPP, "ok"},
        {ENOSYS, "ok"},
    };
    const std::string big(100000, 'n');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errnum);
        fs::path file = dir / "f";
        fs::path fresh = dir / "new";
        file += std::to_string(c.errnum);
        fresh += std::to_string(c.errnum);
        put(file, "old");
        std::string got = with_fallocate_failing(c.errnum, [&] {
            std::string out = outcome(file_io::write_file_in_place(file.string(), big, 0666));
            out.append("|").append(outcome(file_io::write_file_in_place(fresh.string(), "made", 0666)));
            out.append("|").append(outcome(file_io::write_file_in_place(fresh.string(), "", 0666)));
            return out;
        });
        if (got == "seccomp refused") GTEST_SKIP() << got;
        bool written = c.expected == "ok";
        EXPECT_EQ(got, c.expected + "|" + c.expected + "|ok");
        EXPECT_TRUE(get(file) == (written ? big : "old")) << get(file).size() << " bytes";
        EXPECT_TRUE(fs::exists(fresh));  // the empty write reserves nothing
        EXPECT_EQ(get(fresh), "");
    }
}

// A content that fails part-way keeps what was written, as any plain write that fails would;
// the reserved space goes again, and a file the write made goes with it.
TEST(FileIoPlainWrite, AFillThatFailsPartWay) {
    TempDir dir;
    put(dir / "f", "0123456789");
    file_io::PlainWrite how;
    how.length = 100000;
    auto half = [](int fd) -> Expected<void> {
        CV_TRY_VOID(file_io::write_all(fd, "ab"));
        return err("source went away");
    };
    EXPECT_EQ(outcome(file_io::write_in_place((dir / "f").string(), how, half)), "source went away");
    EXPECT_EQ(get(dir / "f"), "ab23456789");
    EXPECT_EQ(outcome(file_io::write_in_place((dir / "new").string(), how, half)), "source went away");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f"}));
}

// exact_mode: a regular file ends with those bits, set before any byte changes.
TEST(FileIoPlainWrite, ExactModeIsSetOnNewAndExistingFiles) {
    TempDir dir;
    mode_t old_mask = ::umask(077);
    file_io::PlainWrite how;
    how.create_mode = 0640;
    how.exact_mode = 0640;
    how.length = 3;
    auto fill = [](int fd) { return file_io::write_all(fd, "new"); };
    ASSERT_TRUE(file_io::write_in_place((dir / "new").string(), how, fill).ok());
    EXPECT_EQ(mode_of(dir / "new"), 0640u);  // not 0600, what the umask alone gives
    put(dir / "old", "old");
    ::chmod((dir / "old").c_str(), 0606);
    ASSERT_TRUE(file_io::write_in_place((dir / "old").string(), how, fill).ok());
    EXPECT_EQ(mode_of(dir / "old"), 0640u);
    EXPECT_EQ(get(dir / "old"), "new");
    ::umask(old_mask);
}

// Two writers of one file never interleave: whoever comes last wins whole.
TEST(FileIoPlainWrite, ConcurrentWritersLeaveOneWholeContent) {
    TempDir dir;
    const fs::path file = dir / "f";
    const std::string a(3 * 1024 * 1024, 'a');
    const std::string b(1024 * 1024 + 7, 'b');
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        auto writer = [&](const std::string& content) {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            EXPECT_TRUE(file_io::write_file_in_place(file.string(), content, 0666).ok());
        };
        std::thread one(writer, std::cref(a));
        std::thread two(writer, std::cref(b));
        one.join();
        two.join();
        std::string now = get(file);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes, starting with "
                                          << now.substr(0, 1) << ", ending with " << now.substr(now.size() - 1);
    }
}

// Another program's lock on the file is waited for only as long as `lock_wait`, then the write
// goes ahead as a plain write, which no advisory lock stops.
TEST(FileIoPlainWrite, AForeignLockDoesNotStallTheWrite) {
    TempDir dir;
    put(dir / "f", "old");
    UniqueFd holder(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    file_io::PlainWrite how;
    how.length = 3;
    how.lock_wait = std::chrono::milliseconds(0);
    ASSERT_TRUE(file_io::write_in_place((dir / "f").string(), how, [](int fd) { return file_io::write_all(fd, "new"); }));
    EXPECT_EQ(get(dir / "f"), "new");
}

// ---- the stores' replacing writer ----------------------------------------------------------

TEST(FileIoWrite, ReplacesThroughATemporaryKeepingModeAndLinks) {
    TempDir dir;
    // The umask belongs to the whole process. It is set here so that the expected modes do not
    // depend on the environment, and the previous value is put back further down.
    mode_t old_mask = ::umask(022);
    // A new file gets the given mode less the umask.
    ASSERT_TRUE(file_io::write_file_replacing((dir / "new").string(), "one", 0666).ok());
    EXPECT_EQ(get(dir / "new"), "one");
    // 0666 without the bits of 022 leaves 0644. The 0600 of the next file has none of those bits
    // and stays as it is.
    EXPECT_EQ(mode_of(dir / "new"), 0644u);
    ASSERT_TRUE(file_io::write_file_replacing((dir / "secret").string(), "s", 0600).ok());
    EXPECT_EQ(mode_of(dir / "secret"), 0600u);

    // An existing file keeps its own mode, whatever mode a new one would get.
    put(dir / "kept", "old");
    ::chmod((dir / "kept").c_str(), 0640);
    // The 0600 passed here would apply only to a new file; the 0640 set just before must survive,
    // although the content arrives through a different file.
    ASSERT_TRUE(file_io::write_file_replacing((dir / "kept").string(), "newer", 0600).ok());
    EXPECT_EQ(get(dir / "kept"), "newer");
    EXPECT_EQ(mode_of(dir / "kept"), 0640u);

    // A link stays a link; its target gets the content (relative links resolve from their folder).
    fs::create_directory(dir / "sub");
    put(dir / "sub" / "target", "before");
    fs::create_symlink("sub/target", dir / "rel-link");
    ASSERT_TRUE(file_io::write_file_replacing((dir / "rel-link").string(), "after", 0666).ok());
    EXPECT_TRUE(fs::is_symlink(dir / "rel-link"));
    EXPECT_EQ(get(dir / "sub" / "target"), "after");
    // A dangling link creates its target, as a plain write would.
    fs::create_symlink(dir / "sub" / "fresh", dir / "dangling");
    ASSERT_TRUE(file_io::write_file_replacing((dir / "dangling").string(), "made", 0666).ok());
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(get(dir / "sub" / "fresh"), "made");
    ::umask(old_mask);

    // No temporaries are left anywhere.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new", "secret", "kept", "sub", "rel-link", "dangling"}));
    // The links point into this folder, so a temporary created beside a link's target would be
    // left here and not in the outer one.
    EXPECT_EQ(names_in(dir / "sub"), (std::set<std::string>{"target", "fresh"}));
}

TEST(FileIoWrite, NonRegularTargetsAreWrittenInPlace) {
    TempDir dir;
    // Renaming a temporary over the target would turn the device into an ordinary file, so the
    // writer has to notice what the link leads to and write straight into it.
    fs::create_symlink("/dev/null", dir / "null-link");
    ASSERT_TRUE(file_io::write_file_replacing((dir / "null-link").string(), "gone", 0666).ok());
    EXPECT_TRUE(fs::is_symlink(dir / "null-link"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // A pipe without a reader: the in-place open does not wait and fails.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = file_io::write_file_replacing((dir / "fifo").string(), "x", 0666);
    ASSERT_FALSE(fifo.ok());
    // ENXIO is what a non-blocking open for writing returns when no one reads the pipe. A blocking
    // open would wait here for ever.
    EXPECT_EQ(fifo.error(), process::os_error_text(ENXIO));
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"null-link", "fifo"}));
}

TEST(FileIoWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    put(dir / "f", "good content");
    // The callback writes part of the content and then fails, which stands for a source that
    // breaks off midway. Its error must come back unchanged, and the four bytes already written
    // must not reach the target.
    auto failed = file_io::replace_file((dir / "f").string(), 0666, std::nullopt, [](int fd) -> Expected<void> {
        CV_TRY_VOID(file_io::write_all(fd, "half"));
        return err("source went away");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "source went away");
    EXPECT_EQ(get(dir / "f"), "good content");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f"}));

    // The explicit length of 2 keeps the NUL and the x in the name. Cut at the NUL, the path would
    // be that of f, and the wrong file would be overwritten.
    auto nul = file_io::write_file_replacing((dir / "f").string() + std::string("\0x", 2), "x", 0666);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
}

TEST(FileIoWrite, AFullDiskLeavesTheOldFile) {
    TempDir dir;
    fs::path mnt = dir / "mnt";
    fs::create_directory(mnt);
    // Mounting needs privileges that a normal test run may lack, so the test is then skipped and
    // not failed.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string good(9000, 'g');
    put(mnt / "f", good);
    // 200 KiB cannot fit into a file system of 64 KiB, so the write runs out of space, while the
    // 9000 bytes of the old file fit easily.
    auto r = file_io::write_file_replacing((mnt / "f").string(), std::string(200 * 1024, 'n'), 0666);
    // From here on only EXPECT is used: an ASSERT would leave the function before the unmount at
    // the end. The error is read only if there is one.
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
        EXPECT_EQ(r.error(), process::os_error_text(ENOSPC));
    }
    EXPECT_EQ(get(mnt / "f"), good);
    EXPECT_EQ(names_in(mnt), (std::set<std::string>{"f"}));
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// Killed at any point of a write, the target holds the old or the new content whole.
TEST(FileIoWrite, AKilledWriterLeavesTheOldOrTheNewFileWhole) {
    TempDir dir;
    const fs::path file = dir / "f";
    // The two contents differ in letter and in length, so a mixed or shortened file equals
    // neither. Several megabytes make each write last long enough for the kill to have a fair
    // chance of landing inside it.
    const std::string old_content(8 * 1024 * 1024, 'o');
    const std::string new_content(8 * 1024 * 1024 + 1, 'n');
    put(file, old_content);
    // Even rounds write the new content and odd ones the old. Only the target is checked, since a
    // killed process cannot remove its temporary.
    for (int round = 0; round < 5; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "r", 1);
            // The child writes until it is killed, so it never returns into the test framework and
            // the signal can hit any stage of a replacement.
            for (;;) (void)file_io::write_file_replacing(file.string(), (round % 2) ? old_content : new_content, 0666);
        }
        ::close(ready[1]);
        char byte = 0;
        // Blocks until the child has started. As the parent has closed its own writing end, a
        // child that died early would give end of file, a result of 0, and not a hang.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the child is about to write
        ::close(ready[0]);
        ::kill(pid, SIGKILL);
        int status = 0;
        // Waiting for the child ensures that no writer is still running when the file is read.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::string now = get(file);
        EXPECT_TRUE(now == old_content || now == new_content) << "round " << round << ": " << now.size() << " bytes";
    }
}

TEST(FileIoWrite, TemporaryNamesAreRecognised) {
    struct Case {
        std::string name;
        bool temporary;
    };
    // A temporary is named with a dot, the target's name, another dot and exactly six letters or
    // digits. Five or seven characters, a dash among them, a missing leading dot or another
    // target's name all fail to match.
    const Case cases[] = {
        {".grok-key.enc.Ab3xYz", true},  {".grok-key.enc.Ab3xY", false}, {".grok-key.enc.Ab3xYz9", false},
        {"grok-key.enc.Ab3xYz", false},  {".grok-key.enc-Ab3xYz", false}, {".grok-key.enc.Ab-xYz", false},
        {".other.enc.Ab3xYz", false},    {"grok-key.enc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(file_io::is_temporary_name_for(c.name, "grok-key.enc"), c.temporary) << c.name;
}

// The lock a store's writers take clears what a killed writer of that file left, and only that.
TEST(FileIoWrite, TheFolderLockRemovesLeftoverTemporariesOfItsFile) {
    TempDir dir;
    for (const char* name : {"settings.json", ".settings.json.Ab3xYz", ".settings.json.0aZ9kQ", ".settings.json.Ab3xY",
                             ".other.json.Ab3xYz", "settings.json.Ab3xYz"})
        put(dir / name, "x");
    { file_io::FolderLock lock(dir / "settings.json"); }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"settings.json", ".settings.json.Ab3xY",
                                                            ".other.json.Ab3xYz", "settings.json.Ab3xYz"}));
    // Held, it keeps another holder out.
    file_io::FolderLock held(dir / "settings.json");
    UniqueFd other(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

// Moving a descriptor into an owner that holds one closes the old one; nothing is closed twice.
TEST(UniqueFdOwner, MoveAssignmentClosesWhatItHeldAndTakesTheOther) {
    // F_GETFD changes nothing and fails on a closed descriptor, which makes it a plain test for
    // being open.
    auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    ASSERT_GE(other.get(), 0);
    // The numbers are noted beforehand, because after the move the owners no longer tell which
    // descriptor was closed.
    const int old_fd = held.get();
    const int new_fd = other.get();

    held = std::move(other);
    EXPECT_FALSE(is_open(old_fd));
    EXPECT_EQ(held.get(), new_fd);
    EXPECT_EQ(other.get(), -1);  // NOLINT(bugprone-use-after-move): the moved-from owner is empty
    EXPECT_TRUE(is_open(new_fd));

    auto& self = held;
    // An assignment that closed its own descriptor before taking the other's would lose it here.
    // Going through a reference keeps the self-move from being obvious to the compiler, which may
    // warn about it.
    held = std::move(self);  // moving into itself keeps the descriptor
    EXPECT_EQ(held.get(), new_fd);
    EXPECT_TRUE(is_open(new_fd));

    held.reset();
    EXPECT_FALSE(is_open(new_fd));
}

// A listing takes the folder's descriptor over and closes it when it goes; a descriptor that
// is no folder stays with its owner.
TEST(UniqueFdOwner, ListingTakesTheFolderDescriptorOnlyWhenItOpens) {
    auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    TempDir dir;
    const fs::path file = dir / "entry";
    put(file, "x");

    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);
    // Kept as a plain number, because the owner gives the descriptor up below and the test still
    // has to see whether it gets closed.
    const int folder_fd = folder.get();
    {
        DirListing listing = open_listing(folder);
        ASSERT_TRUE(listing);
        // The owner must be empty after the hand-over; otherwise both it and the listing would
        // close the same number, and the second close could hit an unrelated file opened in
        // between.
        EXPECT_EQ(folder.get(), -1);
        // The listing works on the very same descriptor, not on a duplicate, so closing the
        // listing is enough to release it.
        EXPECT_EQ(::dirfd(listing.get()), folder_fd);
        std::set<std::string> names;
        while (dirent* e = ::readdir(listing.get())) names.insert(e->d_name);
        EXPECT_TRUE(names.count("entry"));
    }
    EXPECT_FALSE(is_open(folder_fd));

    UniqueFd regular(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(regular.get(), 0);
    const int regular_fd = regular.get();
    // Cleared first, so that the ENOTDIR found below must come from this attempt and not from an
    // earlier call.
    errno = 0;
    EXPECT_FALSE(open_listing(regular));
    EXPECT_EQ(errno, ENOTDIR);
    // After a failure the owner still holds the descriptor and remains responsible for closing it,
    // so the caller can go on using the file.
    EXPECT_EQ(regular.get(), regular_fd);
    EXPECT_TRUE(is_open(regular_fd));
}
