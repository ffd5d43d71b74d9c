// System information against the real /proc (read here independently) and a fake /proc root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "commands/system.hpp"
#include "shell/core/args.hpp"
#include "tests/support/command_call.hpp"
#include "tests/unit/secure_support.hpp"
#include "util/process.hpp"

using namespace corvanta;
using namespace corvanta::sysinfo;
using namespace corvanta::testing_support;
using namespace std::chrono_literals;

namespace {

// Reads lines such as "MemTotal: 16331840 kB"; the colon stays with the name. The rest of the line
// is taken with getline because some entries have no unit, and reading it with >> would then
// swallow the next name. An unknown key gives 0.
uint64_t meminfo_kb(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    uint64_t value = 0;
    std::string unit;
    while (in >> name >> value) {
        std::getline(in, unit);
        if (name == key + ":") return value;
    }
    return 0;
}

// Counts cpu0, cpu1 and so on. The line with the totals has a space after "cpu" and is left out by
// the digit check; the length check comes first so that line[3] exists.
uint32_t cpu_lines() {
    std::ifstream in("/proc/stat");
    std::string line;
    uint32_t n = 0;
    while (std::getline(in, line))
        if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && isdigit(static_cast<unsigned char>(line[3]))) ++n;
    return n;
}

// The payload has to be valid JSON, as the parsed value is used without a check.
Expected<Json> call(const std::string& name, const std::string& payload = "{}") {
    return test_support::call_command(system_commands(), nullptr, name, *parse_json_keep_duplicates(payload));
}

// Keeps the order of iteration, so comparing the result with a list also fixes the order in which
// the fields are written.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace

TEST(SystemInfo, MatchesTheRealProc) {
    auto info = call("get_system_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(keys_of(*info), (std::vector<std::string>{"os", "arch", "cpu_count", "total_memory", "used_memory"}));
    EXPECT_EQ((*info)["os"], "linux");
    EXPECT_EQ((*info)["arch"], "x86_64");
    EXPECT_EQ((*info)["cpu_count"].get<uint32_t>(), cpu_lines());
    uint64_t total = (*info)["total_memory"].get<uint64_t>();
    // The total does not change between the two reads and can be compared exactly. Used memory
    // does change, so it is only held against its upper limit.
    EXPECT_EQ(total, meminfo_kb("MemTotal") * 1024);
    EXPECT_GT(total, 0u);
    EXPECT_LE((*info)["used_memory"].get<uint64_t>(), total);

    auto caps = call("detect_capabilities");
    ASSERT_TRUE(caps);
    EXPECT_EQ(keys_of(*caps), (std::vector<std::string>{"platform", "arch", "is_apple_silicon",
                                                         "offline_whisper_supported", "ram_gb", "cpu_cores"}));
    EXPECT_EQ((*caps)["platform"], "linux");
    EXPECT_EQ((*caps)["is_apple_silicon"], false);
    EXPECT_EQ((*caps)["offline_whisper_supported"], false);
    EXPECT_EQ((*caps)["ram_gb"].get<uint64_t>(), total >> 30);
    EXPECT_EQ((*caps)["cpu_cores"], (*info)["cpu_count"]);
}

TEST(SystemInfo, FixedAnswers) {
    EXPECT_EQ(call("get_active_windows")->dump(), "[]");
    EXPECT_EQ(call("is_app_installed", R"({"appName":"firefox"})")->dump(), "false");
    EXPECT_EQ(call("is_app_installed", R"({"appName":""})")->dump(), "false");
    // The answer is constant, but the arguments are still checked: without appName the command
    // fails instead of answering false.
    EXPECT_EQ(call("is_app_installed").error(),
              "invalid args `appName` for command `is_app_installed`: command is_app_installed missing required key "
              "appName");
}

TEST(SystemInfo, FakeProcRoot) {
    TempDir root;
    write_file(root / "meminfo", "MemTotal:       16331840 kB\nMemFree:  10 kB\nMemAvailable:    8000000 kB\n");
    std::string stat = "cpu  1 2 3 4\n";
    for (int i = 0; i < 8; ++i) stat += "cpu" + std::to_string(i) + " 1 2 3 4\n";
    // Neither line is a processor, though the second begins with "cpu"; a count by prefix alone
    // would be too high.
    stat += "intr 1\ncpufreq 3\n";
    write_file(root / "stat", stat);
    // A name with spaces and parentheses, a kernel thread without memory, a vanished process.
    write_file(root / "101" / "stat",
               "101 (a) (b) S 1 101 101 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 777 1000 42 18446744073709551615\n");
    write_file(root / "2" / "stat", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 3 0 0 18446744073709551615\n");
    // Neither directory holds a stat file, and "self" is not a number either, so two of the four
    // directories count as processes.
    fs::create_directories(root / "303");
    fs::create_directories(root / "self");
    ProcReader reader(root.path());
    EXPECT_EQ(reader.cpu_count(), 8u);
    auto info = system_info(reader);
    EXPECT_EQ(info["total_memory"].get<uint64_t>(), 16331840ull * 1024);
    // Used is the total less MemAvailable, 8331840 kB, and not less MemFree. The capability
    // divides down to whole GiB: 16331840 / 1048576 is about 15.6 and gives 15.
    EXPECT_EQ(info["used_memory"].get<uint64_t>(), (16331840ull - 8000000ull) * 1024);
    EXPECT_EQ(capabilities(reader)["ram_gb"], 15);

    auto procs = reader.processes();
    ASSERT_EQ(procs.size(), 2u);
    // A directory listing has no fixed order. The name of process 101 reaches to the last closing
    // parenthesis, its ticks are 250 + 50, and its memory is 42 pages.
    std::sort(procs.begin(), procs.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(procs[0].name, "kthreadd");
    EXPECT_EQ(procs[0].rss_bytes, 0u);
    EXPECT_EQ(procs[1].pid, 101u);
    EXPECT_EQ(procs[1].name, "a) (b");
    EXPECT_EQ(procs[1].cpu_ticks, 300u);
    EXPECT_EQ(procs[1].start_ticks, 777u);
    EXPECT_EQ(procs[1].rss_bytes, 42u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));

    TempDir small;
    // One kB short of a GiB, so ram_gb rounds down to 0, and more memory available than there is
    // in total.
    write_file(small / "meminfo", "MemTotal: 1048575 kB\nMemAvailable: 2000000 kB\n");
    ProcReader tiny(small.path());
    EXPECT_EQ(capabilities(tiny)["ram_gb"], 0);
    EXPECT_EQ(system_info(tiny)["used_memory"], 0);  // never negative
    EXPECT_GE(tiny.cpu_count(), 1u);                // no stat file: sysconf
}

TEST(SystemInfo, UsageBetweenSamples) {
    std::vector<ProcessSample> before{{1, "a", 100, 5, 0}, {2, "b", 100, 5, 0}, {3, "c", 0, 5, 0}};
    std::vector<ProcessSample> after{{3, "c", 1000, 5, 0}, {1, "a", 150, 5, 0}, {2, "b", 900, 99, 0}, {4, "d", 9, 1, 0}};
    // One second at 100 ticks per second on two processors: pid 1 used 50 ticks, so 50 percent,
    // and pid 3 used 1000, which is cut to 200. The indexes below match the order of the later
    // sample.
    auto usage = usage_between(before, after, 1s, 100, 2);
    ASSERT_EQ(usage.size(), 4u);
    EXPECT_EQ(usage[0].pid, 3u);
    EXPECT_FLOAT_EQ(usage[0].cpu_usage, 200.0f);  // capped at 100 per processor
    EXPECT_FLOAT_EQ(usage[1].cpu_usage, 50.0f);
    EXPECT_FLOAT_EQ(usage[2].cpu_usage, 0.0f);  // pid reused: a new start time
    EXPECT_FLOAT_EQ(usage[3].cpu_usage, 0.0f);  // new process
    // Widened to double, 12.3f would print as 12.300000190734863; the shortest digits of the float
    // are expected instead.
    EXPECT_EQ(float_json(12.3f).dump(), "12.3");
    EXPECT_EQ(float_json(0.0f).dump(), "0.0");
}

TEST(SystemInfo, RunningProcessesShowsItselfAndABusyChild) {
    process::SpawnOptions options;
    options.pipe_stdout = options.pipe_stderr = false;
    auto busy = process::Child::spawn({"sh", "-c", "while :; do :; done"}, options);
    ASSERT_TRUE(busy) << busy.error();
    // On a loaded machine the child may get little of a processor in one sample: sample again
    // (bounded) until it shows as busy; a usage that is computed wrongly never does.
    const uint32_t busy_pid = static_cast<uint32_t>((*busy)->pid());
    // A child that is not in the list gives -1, which keeps the loop below sampling just as a low
    // usage does.
    auto busy_usage = [&](const Json& list) {
        for (const auto& p : list)
            if (p["pid"].get<uint32_t>() == busy_pid) return p["cpu_usage"].get<double>();
        return -1.0;
    };
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto list = running_processes(ProcReader(), 300ms);
    while (busy_usage(list) <= 20.0 && std::chrono::steady_clock::now() < deadline)
        list = running_processes(ProcReader(), 300ms);
    (void)(*busy)->kill();
    (*busy)->wait();

    // The child has been killed and waited for by now, so an ASSERT that returns early cannot
    // leave it spinning. The list still holds the last sample, taken while it ran.
    std::string own_name;
    std::getline(std::ifstream("/proc/self/comm"), own_name);
    bool found_self = false, found_busy = false;
    for (const auto& p : list) {
        ASSERT_EQ(keys_of(p), (std::vector<std::string>{"pid", "name", "cpu_usage", "memory_usage"}));
        if (p["pid"].get<uint32_t>() == static_cast<uint32_t>(::getpid())) {
            found_self = true;
            EXPECT_EQ(p["name"], own_name);
            EXPECT_GT(p["memory_usage"].get<uint64_t>(), 0u);
        }
        if (p["pid"].get<uint32_t>() == static_cast<uint32_t>((*busy)->pid())) {
            found_busy = true;
            EXPECT_GT(p["cpu_usage"].get<double>(), 20.0);
            // One process can use at most 100 percent of each processor.
            EXPECT_LE(p["cpu_usage"].get<double>(), 100.0 * cpu_lines());
        }
    }
    EXPECT_TRUE(found_self);
    EXPECT_TRUE(found_busy);
}
