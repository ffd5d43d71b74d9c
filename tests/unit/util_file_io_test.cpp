// The bounded reader and the replacing writer against real files, pipes, links and a small tmpfs.
#include "util/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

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
