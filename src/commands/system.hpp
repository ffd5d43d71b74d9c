// Commands of the system module: processors, memory and processes from /proc and sysconf.
//
// Threads: runtime workers (`get_running_processes` on the blocking pool: it samples the process
// table twice, a short pause apart, to measure processor usage). Locks: none; nothing is kept
// between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/core/invocation.hpp"

namespace corvanta {

std::span<const CommandEntry> system_commands();

namespace sysinfo {

struct Memory {
    uint64_t total_bytes = 0;      // MemTotal
    uint64_t available_bytes = 0;  // MemAvailable
};

struct ProcessSample {
    uint32_t pid = 0;
    std::string name;              // the comm field of /proc/<pid>/stat
    uint64_t cpu_ticks = 0;        // utime + stime, in clock ticks
    uint64_t start_ticks = 0;      // start time, to tell a reused pid from the same process
    uint64_t rss_bytes = 0;
};

struct ProcessUsage {
    uint32_t pid = 0;
    std::string name;
    float cpu_usage = 0;  // percent of one processor
    uint64_t memory_bytes = 0;
};

// Readers over a /proc root (the real one unless a test gives its own).
class ProcReader {
public:
    explicit ProcReader(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

    Memory memory() const;
    // Logical processors: the cpuN lines of <root>/stat; sysconf when none can be read.
    uint32_t cpu_count() const;
    // Every process listed now; processes that vanish while being read are left out.
    std::vector<ProcessSample> processes() const;
    // One line of <root>/<pid>/stat; empty when it does not parse.
    static std::optional<ProcessSample> parse_stat_line(uint32_t pid, std::string_view line, uint64_t page_size);

private:
    std::filesystem::path root_;
};

// Processor usage between two samples `elapsed` apart, at most 100 per processor; entries of
// `later` in its order (a process new in `later`, or a reused pid, shows 0).
std::vector<ProcessUsage> usage_between(const std::vector<ProcessSample>& earlier,
                                        const std::vector<ProcessSample>& later,
                                        std::chrono::duration<double> elapsed, long ticks_per_second,
                                        uint32_t cpus);

// The result objects of the commands.
Json system_info(const ProcReader& reader);
Json capabilities(const ProcReader& reader);
Json running_processes(const ProcReader& reader, std::chrono::milliseconds pause);

// A float as JSON with its shortest decimal form (12.3f is written 12.3, not 12.300000190734863).
Json float_json(float value);

}  // namespace sysinfo
}  // namespace corvanta
