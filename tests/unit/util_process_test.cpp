#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "util/file_io.hpp"
#include "util/process.hpp"

using namespace corvanta;
using namespace std::chrono_literals;

TEST(Process, RunCapturesOutputAndExitCode) {
    auto out = process::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, "out\n");
    EXPECT_EQ(out->stderr_text, "err\n");
    EXPECT_EQ(out->status.code, 3);
    EXPECT_FALSE(out->status.success());
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    auto out = process::run({"printf", "%s|", "a b", "$(id)", ";rm -rf x"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, "a b|$(id)|;rm -rf x|");
}

TEST(Process, MissingProgramReportsOsError) {
    auto out = process::run({"definitely-not-a-program-xyz"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

// A failed system call's error carries its errno, and a refused file its kind, beside the text,
// which stays the same text: code decides on the cause, and every boundary passes the text on.
TEST(Process, AnOsErrorCarriesItsErrnoBesideTheSameText) {
    Error e = process::os_error(EISDIR);
    EXPECT_EQ(e.message, process::os_error_text(EISDIR));
    EXPECT_EQ(e.os_errno, EISDIR);
    EXPECT_EQ(err("plain").os_errno, 0);
    EXPECT_EQ(err("plain").kind, ErrorKind::Other);

    auto folder = file_io::read_file_capped("/", 16);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), process::os_error_text(EISDIR));
    EXPECT_EQ(folder.failure().os_errno, EISDIR);
    auto device = file_io::read_file_capped("/dev/null", 16);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), file_io::kNotRegularFile);
    EXPECT_EQ(device.failure().kind, ErrorKind::NotRegularFile);
    auto missing = process::run({"definitely-not-a-program-xyz"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failure().os_errno, 0);  // made from the text alone
}

TEST(Process, TimeoutKillsTheChild) {
    auto start = std::chrono::steady_clock::now();
    process::RunOptions opts;
    opts.timeout = 200ms;
    auto out = process::run({"sleep", "30"}, opts);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, GrandchildHoldingThePipeDoesNotBlockTheCaller) {
    // An opener that starts a long-lived program and exits at once.
    auto start = std::chrono::steady_clock::now();
    auto out = process::run({"sh", "-c", "sleep 20 & echo started"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, StdinIsDelivered) {
    process::RunOptions opts;
    opts.stdin_data = "hello\nworld\n";
    auto out = process::run({"wc", "-l"}, opts);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(std::stoi(out->stdout_text), 2);
}

TEST(Process, DescriptorsDoNotLeakIntoChildren) {
    // The child lists what each of its descriptors points at. The utility's output pipes must
    // appear only on 1 and 2, never again on a leaked descriptor. (/dev/null may legitimately
    // come inherited from whoever started the test.)
    auto out = process::run({"sh", "-c", "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done"});
    ASSERT_TRUE(out) << out.error();
    std::map<std::string, std::string> targets;
    std::istringstream lines(out->stdout_text);
    std::string fd, target;
    while (lines >> fd >> target) targets[fd] = target;
    ASSERT_TRUE(targets.count("1") && targets.count("2")) << out->stdout_text;
    for (const auto& std_fd : {"1", "2"}) {
        int seen = 0;
        for (const auto& [n, t] : targets) seen += (t == targets[std_fd]);
        EXPECT_EQ(seen, 1) << "descriptor " << std_fd << " target " << targets[std_fd] << " leaked:\n"
                           << out->stdout_text;
    }
}

TEST(Process, ADescriptorOpenedWithoutCloexecStaysWithTheParent) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // no O_CLOEXEC, as some libraries open theirs
    std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(fds[1]) + " ]; then echo open; else echo closed; fi";
    auto out = process::run({"sh", "-c", probe});
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, "closed\n");
}

TEST(Process, ChildKillAndWait) {
    auto child = process::Child::spawn({"sleep", "30"});
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE((*child)->try_wait().has_value());
    ASSERT_TRUE((*child)->kill());
    auto status = (*child)->wait();
    EXPECT_EQ(status.signal, SIGKILL);
    // A second kill after the end fails instead of signalling a recycled pid.
    EXPECT_FALSE((*child)->kill());
}

TEST(Process, ChildOutputPipe) {
    auto child = process::Child::spawn({"sh", "-c", "echo line1; echo line2"});
    ASSERT_TRUE(child) << child.error();
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = ::read((*child)->stdout_fd(), buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(all, "line1\nline2\n");
    EXPECT_TRUE((*child)->wait().success());
}

// A pipe end taken from the handle is the caller's: the handle no longer has it, and it stays
// open after the handle goes.
TEST(Process, TakenOutputPipeOutlivesTheHandle) {
    auto child = process::Child::spawn({"sh", "-c", "echo taken"});
    ASSERT_TRUE(child) << child.error();
    UniqueFd out = (*child)->take_stdout_fd();
    ASSERT_GE(out.get(), 0);
    EXPECT_EQ((*child)->stdout_fd(), -1);
    EXPECT_TRUE((*child)->wait().success());
    child->reset();
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out.get(), buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(all, "taken\n");
}

TEST(Process, FindInPath) {
    EXPECT_TRUE(process::find_in_path("sh").has_value());
    EXPECT_FALSE(process::find_in_path("definitely-not-a-program-xyz").has_value());
}
