// Permission answers with fake pactl, pw-cli and xdg-open on PATH.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "commands/permissions.hpp"
#include "shell/core/args.hpp"
#include "tests/support/command_call.hpp"
#include "tests/unit/secure_support.hpp"

using namespace corvanta;
using namespace corvanta::testing_support;
using namespace std::chrono_literals;

namespace {

// No app and no payload are handed over, so these tests hold only while the permission commands
// can do their work without either.
Expected<Json> call(const std::string& name) {
    return test_support::call_command(permissions_commands(), nullptr, name);
}

// `granted` and `action` are pasted without quotes, so they must be JSON literals such as true,
// false or null. `status` and `message` are quoted but not escaped. The tests compare whole dumps,
// so the order of the fields counts too.
std::string answer(const char* status, const char* message, const char* granted, const char* action) {
    return std::string(R"({"success":true,"status":")") + status + R"(","message":")" + message +
           R"(","permission_granted":)" + granted + R"(,"requires_action":)" + action + "}";
}

// Rows 2 and 4 have the same status and differ only in the message, which is how a test tells a
// failed pactl from a failed pw-cli.
const std::string kRow1 = answer("granted", "Audio system available - microphone access not restricted on Linux", "true", "false");
const std::string kRow2 = answer("unknown", "Audio system not detected - check PulseAudio/PipeWire configuration", "false", "true");
const std::string kRow3 = answer("granted", "PipeWire audio system available - microphone access not restricted", "true", "false");
const std::string kRow4 = answer("unknown", "Audio system not detected - check PipeWire configuration", "false", "true");
const std::string kRow5 = answer("granted", "Linux does not restrict microphone access at app level", "true", "false");

// A fake that records its arguments in <dir>/<name>.log and exits with `code`.
std::string recorder(const fs::path& dir, const std::string& name, int code) {
    // Appending gives one log line per run, so repeated runs can be counted. The noise on both
    // output streams would break the exact comparison if a program's output found its way into the
    // answer. echo and exit are built into the shell and need no PATH.
    return "echo \"$@\" >> '" + (dir / (name + ".log")).string() + "'\necho noise\necho more >&2\nexit " +
           std::to_string(code);
}

// `saved_path` is initialised before the constructor body replaces PATH, so it holds the original
// value for the destructor to put back.
struct FakePath : ::testing::Test {
    TempDir bin;
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    FakePath() { ::setenv("PATH", bin.path().c_str(), 1); }  // only the fakes can be found
    ~FakePath() override { ::setenv("PATH", saved_path.c_str(), 1); }
    // The marker keeps a program that was not started apart from one started without arguments,
    // whose log would hold a bare newline.
    std::string log_of(const std::string& name) {
        fs::path p = bin / (name + ".log");
        return fs::exists(p) ? read_file(p) : std::string("<not run>");
    }
};

}  // namespace

TEST_F(FakePath, AudioServerProbeTable) {
    // `expected` refers to the namespace-level rows, which outlive the table. `pw_cli_log`
    // describes a single run, although the loop below makes two calls per case.
    struct Case {
        const char* what;
        std::optional<int> pactl;  // exit code; nullopt: absent
        std::optional<int> pw_cli;
        const std::string& expected;
        const char* pw_cli_log;
    };
    // The exit code of pactl settles the answer whenever pactl exists; pw-cli is asked only when
    // pactl is absent. With pactl exiting 1 and pw-cli ready to exit 0, the answer is still row 2
    // and pw-cli has no log.
    const Case cases[] = {
        {"pactl succeeds", 0, 0, kRow1, "<not run>"},
        {"pactl fails, pw-cli would succeed", 1, 0, kRow2, "<not run>"},
        {"pactl exits 3", 3, std::nullopt, kRow2, "<not run>"},
        {"no pactl, pw-cli succeeds", std::nullopt, 0, kRow3, "info\n"},
        {"no pactl, pw-cli fails", std::nullopt, 2, kRow4, "info\n"},
        {"neither", std::nullopt, std::nullopt, kRow5, "<not run>"},
    };
    for (const auto& c : cases) {
        // Emptying the directory drops the fakes and logs of the previous case. It is made again
        // under the same path, so PATH stays valid.
        fs::remove_all(bin.path());
        fs::create_directories(bin.path());
        if (c.pactl) write_program(bin.path(), "pactl", recorder(bin.path(), "pactl", *c.pactl));
        if (c.pw_cli) write_program(bin.path(), "pw-cli", recorder(bin.path(), "pw-cli", *c.pw_cli));
        for (const char* command : {"check_microphone_permission", "request_microphone_permission"}) {
            auto r = call(command);
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(r->dump(), c.expected) << c.what << " / " << command;
        }
        // Both commands run the same probe, hence two lines in the log. A case without pactl has
        // no log to compare.
        if (c.pactl) {
            EXPECT_EQ(log_of("pactl"), "info\ninfo\n") << c.what;
        }
        // The std::string on the right makes this a comparison of text, not of pointers. One
        // expected run in the table becomes two here, one for each command.
        std::string pw_expected = c.pw_cli_log == std::string("<not run>") ? "<not run>" : "info\ninfo\n";
        EXPECT_EQ(log_of("pw-cli"), pw_expected) << c.what;
    }
}

TEST_F(FakePath, HungPactlCountsAsFailed) {
    ::setenv("CORVANTA_PROGRAM_TIMEOUT_MS", "300", 1);
    // exec turns the script's shell into sleep itself, so no separate sleep is left behind when
    // the child is killed. The absolute path is needed because PATH holds only the fakes.
    write_program(bin.path(), "pactl", "exec /bin/sleep 30");
    // This pw-cli would succeed, so getting row 2 and not row 3 shows that a timeout counts like a
    // failing exit code and does not lead on to pw-cli.
    write_program(bin.path(), "pw-cli", "exit 0");
    auto start = std::chrono::steady_clock::now();
    auto r = call("check_microphone_permission");
    ::unsetenv("CORVANTA_PROGRAM_TIMEOUT_MS");
    EXPECT_EQ(r->dump(), kRow2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(FakePath, SettingsAndFixedAnswersPrintTheirLine) {
    ::testing::internal::CaptureStdout();
    // No xdg-open exists yet, so this call takes the fallback with status "info". The same command
    // answers "opened" once the fake is written.
    auto without = call("open_microphone_preferences");
    write_program(bin.path(), "xdg-open", "echo \"$@\" > '" + (bin / "xdg-open.log").string() + "'\nexit 4");
    auto with = call("open_microphone_preferences");
    auto access = call("open_accessibility_preferences");
    auto mac = call("mac_permission_initialize");
    write_program(bin.path(), "pactl", "exit 0");
    auto check = call("check_microphone_permission");
    auto request = call("request_microphone_permission");
    std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(without->dump(),
              answer("info",
                     "Please open your desktop environment's Sound or Privacy settings to manage microphone access",
                     "null", "true"));
    // Started counts, whatever the opener then does with its argument.
    EXPECT_EQ(with->dump(), answer("opened", "Opened system settings - navigate to Sound or Privacy settings", "null", "true"));
    // The answer can arrive before the opener has run, so the log is polled every 20 ms for up to
    // 30 s. If it never appears, the next check fails on the marker.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         log_of("xdg-open") == "<not run>" && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log_of("xdg-open"), "gnome-control-center\n");
    EXPECT_EQ(access->dump(),
              answer("info",
                     "Please check your desktop environment accessibility settings for screen reader and assistive "
                     "technology permissions",
                     "null", "true"));
    EXPECT_EQ(mac->dump(), answer("not_required", "macOS permission initialization not required on this platform",
                                  "true", "false"));
    EXPECT_EQ(check->dump(), kRow1);
    EXPECT_EQ(request->dump(), kRow1);
    // The lines follow the order of the calls. The first one appears twice, so it is printed
    // whether or not an opener could be started.
    EXPECT_EQ(printed,
              "[IPC] open-microphone-system-preferences called\n"
              "[IPC] open-microphone-system-preferences called\n"
              "[IPC] open-accessibility-system-preferences called\n"
              "[IPC] mac-permission:initialize called\n"
              "[IPC] check-microphone-permission-status called\n"
              "[IPC] request-microphone-permission called\n");
}

// The settings program gets the host's standard streams: each of the three is swapped for a
// file of its own while the command runs, and the program reports where its streams lead.
TEST_F(FakePath, SettingsProgramInheritsAllThreeStandardStreams) {
    // The script writes a .part file and renames it, so once this path exists the report is
    // complete. It sets its own PATH first, because the inherited one has neither readlink nor mv.
    const fs::path report = bin / "streams.txt";
    // $$ is the script's shell, whose streams the command substitutions leave untouched.
    write_program(bin.path(), "xdg-open",
                  "PATH=/usr/bin:/bin\n"
                  "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2)\n"
                  "printf '%s\\n' \"$s0\" \"$s1\" \"$s2\" > '" +
                      report.string() + ".part'\nmv '" + report.string() + ".part' '" + report.string() + "'");
    // The links under /proc show resolved paths, so the expected names are made canonical as well;
    // a temporary directory behind a symbolic link would otherwise not match.
    std::string expected;
    int saved[3];
    for (int n = 0; n < 3; ++n) {
        fs::path target = bin / ("stream" + std::to_string(n));
        write_file(target, "");
        expected += fs::canonical(target).string() + "\n";
        saved[n] = ::dup(n);
        // O_RDWR serves for input and output alike. O_CLOEXEC stays with this descriptor and is
        // not copied by dup2, so streams 0 to 2 survive the exec.
        int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::dup2(fd, n);
        ::close(fd);
    }
    auto opened = call("open_microphone_preferences");
    // The original streams come back before the checks on the result, so that failure messages
    // reach the real output and not the stream files.
    for (int n = 0; n < 3; ++n) {
        ::dup2(saved[n], n);
        ::close(saved[n]);
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->at("status"), "opened");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(report)) << "the settings program did not report";
    EXPECT_EQ(read_file(report), expected);
}
