// The real host's process entry: closed standard streams come back as /dev/null, SIGPIPE is
// ignored, the setup step records the feedback-tone service's failure when no output device
// opens, and a configuration that fails to build ends the process with exit code 101.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/harness.hpp"
#include "tests/support/file_text.hpp"

// Both tests spawn the host binary directly and judge it from outside, by its exit code, its
// stderr or log file and its entries under /proc. Home supplies throwaway directories and the
// variables that point at them, each test adds its own variables, and RawHost lays the result over
// the inherited environment before spawning. Home has to be declared before RawHost, so that the
// process is ended and reaped before its folder is deleted.
extern char** environ;

namespace corvanta::e2e {
namespace {

namespace fs = std::filesystem;

using corvanta::test_support::read_file;

// A temporary folder with the private XDG directories of one host.
struct Home {
    fs::path dir;
    Home() {
        std::string templ = (fs::temp_directory_path() / "nuvik-startup-XXXXXX").string();
        // mkdtemp replaces the X characters inside templ itself, so the string must be writable
        // and holds the real path afterwards.
        dir = ::mkdtemp(templ.data()) ? fs::path(templ) : fs::path();
        for (const char* d : {"config", "data", "cache", "tmp"}) fs::create_directories(dir / d);
    }
    ~Home() {
        // With an error_code, remove_all reports file system errors instead of throwing them out
        // of the destructor, which would end the test program.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::vector<std::string> env() const {
        return {"XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                "XDG_CACHE_HOME=" + (dir / "cache").string(), "TMPDIR=" + (dir / "tmp").string()};
    }
};

// The host started with some standard descriptors closed (the harness pipes all three), and
// standard error, when it stays open, into a file.
class RawHost {
public:
    RawHost(const std::vector<int>& closed, const std::vector<std::string>& extra_env, const fs::path& stderr_file) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            bool overridden = false;
            // The '=' is part of the comparison, so TMPDIR matches an entry starting with the 7
            // characters "TMPDIR=" but not "TMPDIR_X=1". Dropping the inherited entry avoids two
            // values for one name.
            for (const auto& x : extra_env) overridden = overridden || x.compare(0, name.size() + 1, name + "=") == 0;
            if (!overridden) env.push_back(entry);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        // envp points into the strings of env, so env must not change from here until the spawn.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string binary = host_binary().string();
        char* argv[] = {binary.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        bool stderr_closed = false;
        for (int fd : closed) {
            // File actions run in the child, so the test process keeps its own descriptors.
            posix_spawn_file_actions_addclose(&actions, fd);
            stderr_closed = stderr_closed || fd == STDERR_FILENO;
        }
        // When stderr is closed the path is not used, and a caller may pass an empty one.
        if (!stderr_closed)
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        // A failed spawn leaves no usable pid; -1 makes the tests' pid check fail and the
        // destructor return early.
        if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RawHost() {
        // A stored status means the child is already reaped, and its pid may belong to another
        // process by now.
        if (pid_ <= 0 || status_) return;
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            // The blocking wait after SIGKILL collects the child, so no zombie remains.
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    // A copy would signal and reap the same child a second time.
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code (128 + signal when killed), once the host has ended; nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        eventually(
            [&] {
                int st = 0;
                // WNOHANG yields 0 while the host runs. An exit with 101 is stored as 101, a death
                // by SIGKILL as 128 + 9 = 137. The child can be reaped once only, so later calls
                // rely on the stored value.
                if (::waitpid(pid_, &st, WNOHANG) == pid_)
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_.has_value();
            },
            limit, std::chrono::milliseconds(20));
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(Startup, AConfigurationThatFailsToBuildEndsWith101EvenWithStdoutClosed) {
    Home home;
    std::vector<std::string> env = home.env();
    env.push_back("CORVANTA_TEST_SEAMS=1");
    env.push_back("CORVANTA_TEST_FAIL_CONFIG=1");
    const fs::path err = home.dir / "stderr.txt";
    RawHost host({STDOUT_FILENO}, env, err);
    ASSERT_GT(host.pid(), 0);
    auto code = host.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(code) << "the host kept running";
    EXPECT_EQ(*code, 101);
    EXPECT_NE(read_file(err).find("the generated context failed during its creation"), std::string::npos)
        << read_file(err);
}

// All three standard streams closed and no sound server: ALSA knows no "default" device and
// PulseAudio cannot be reached.
TEST(Startup, ClosedStreamsBecomeDevNullSigpipeIsIgnoredAndTheMissingOutputIsLogged) {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
    Home home;
    const fs::path alsa = home.dir / "alsa.conf";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // host starts.
    std::ofstream(alsa) << "pcm.null { type null }\n";
    FixtureServer server;
    std::vector<std::string> env = home.env();
    env.push_back("CORVANTA_INTERFACE_ORIGIN=" + server.origin());
    env.push_back("CORVANTA_TEST_SEAMS=1");
    env.push_back("ALSA_CONFIG_PATH=" + alsa.string());
    env.push_back("PULSE_SERVER=unix:" + (home.dir / "no-pulse").string());
    RawHost host({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, env, {});
    ASSERT_GT(host.pid(), 0);
    ASSERT_TRUE(server.wait_ready("main")) << "the main page did not load";

    const fs::path proc = "/proc/" + std::to_string(host.pid());
    for (int fd = 0; fd < 3; ++fd) {
        std::error_code ec;
        // A failed read gives an empty path, which fails the comparison without throwing.
        EXPECT_EQ(fs::read_symlink(proc / "fd" / std::to_string(fd), ec), fs::path("/dev/null")) << "fd " << fd;
    }
    std::string ignored;
    std::istringstream status(read_file(proc / "status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
    ASSERT_FALSE(ignored.empty());
    // The mask is hexadecimal with signal n at bit n - 1, so SIGPIPE (13) is bit 12, 0x1000.
    const unsigned long long mask = std::stoull(ignored, nullptr, 16);
    EXPECT_TRUE(mask & (1ULL << (SIGPIPE - 1))) << "SigIgn:" << ignored;

    const fs::path log = home.dir / "data" / "com.corvanta.desktop" / "logs" / "Nuvik.log";
    const std::string record =
        "[Setup] Failed to initialize AudioFeedbackService: Failed to get output config: cannot open audio device "
        "\"default\": No such file or directory";
    EXPECT_TRUE(eventually([&] { return read_file(log).find(record) != std::string::npos; }))
        << read_file(log);
    // This follows the wait for the failure record, since an earlier absence could just mean that
    // setup had not got that far.
    EXPECT_EQ(read_file(log).find("[Setup] AudioFeedbackService initialized"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::e2e
