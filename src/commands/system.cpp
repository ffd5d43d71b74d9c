/*
 * Answers commands about the machine by reading text files under a proc root and turning the
 * numbers into JSON. The command functions build a ProcReader on the default root and pass it to
 * functions further down, which take the reader as a parameter and so work on another root too.
 * Processor usage needs two passes over the process table: running_processes samples, sleeps and
 * samples again, and usage_between pairs the two lists by pid and start time. A file that can't be
 * read leads to a zero, a fallback count or a shorter list, not to an error.
 */
#include "commands/system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <thread>

#include "shell/core/args.hpp"
#include "util/unique_fd.hpp"

namespace corvanta {

namespace sysinfo {

namespace {

namespace fs = std::filesystem;

// With 100 ticks per second this pause spans 20 ticks, so one tick of work shows as about 5
// percent.
constexpr auto kSamplePause = std::chrono::milliseconds(200);

// Reads until read() reports the end instead of asking for the size first, since files under /proc
// report a size of 0. An error midway discards what was already read; an empty file gives an empty
// string, not nullopt.
std::optional<std::string> read_small_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
            data.append(buf, static_cast<size_t>(got));
            continue;
        }
        // A signal arrived before any data did; the same read is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        break;
    }
    return data;
}

// Takes the leading digits and ignores what follows, so "123 kB" gives 123. Empty text, a leading
// minus sign or a value beyond 64 bits gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data()) return std::nullopt;
    return v;
}

// The value in kB of a "Key:   123 kB" line of meminfo, in bytes.
std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // The size test comes first so that line[key.size()] stays in range; the colon test keeps
        // a key from matching a longer one that starts with it.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        std::string_view rest = line.substr(key.size() + 1);
        size_t digits = rest.find_first_not_of(' ');
        if (digits == std::string_view::npos) return std::nullopt;
        auto kb = parse_u64(rest.substr(digits));
        if (!kb) return std::nullopt;
        return *kb * 1024;
    }
    return std::nullopt;
}

// all_of is true for an empty range, hence the separate test for empty text.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// sysconf returns -1 on failure, which must not reach the unsigned result.
uint64_t page_size() {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

long ticks_per_second() {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
}

Expected<Json> get_system_info(Invocation&) { return system_info(ProcReader()); }
Expected<Json> get_running_processes(Invocation&) { return running_processes(ProcReader(), kSamplePause); }
Expected<Json> detect_capabilities(Invocation&) { return capabilities(ProcReader()); }
Expected<Json> get_active_windows(Invocation&) { return Json::array(); }

Expected<Json> is_app_installed(Invocation& inv) {
    CV_TRY(app_name, arg<std::string>(inv, "appName"));
    (void)app_name;
    return Json(false);
}

}  // namespace

// An unreadable meminfo leaves both values at 0, and a line that is absent or malformed counts as
// 0 by itself.
Memory ProcReader::memory() const {
    Memory m;
    auto text = read_small_file(root_ / "meminfo");
    if (!text) return m;
    m.total_bytes = meminfo_bytes(*text, "MemTotal").value_or(0);
    m.available_bytes = meminfo_bytes(*text, "MemAvailable").value_or(0);
    return m;
}

uint32_t ProcReader::cpu_count() const {
    uint32_t count = 0;
    if (auto text = read_small_file(root_ / "stat")) {
        std::string_view t = *text;
        size_t pos = 0;
        while (pos < t.size()) {
            size_t end = t.find('\n', pos);
            if (end == std::string_view::npos) end = t.size();
            std::string_view line = t.substr(pos, end - pos);
            pos = end + 1;
            // The digit test leaves out the summary line, which has a space after "cpu"; without
            // it the count would be one too high.
            if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++count;
        }
    }
    if (count == 0) {
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = n > 0 ? static_cast<uint32_t>(n) : 1;
    }
    return count;
}

std::optional<ProcessSample> ProcReader::parse_stat_line(uint32_t pid, std::string_view line, uint64_t page) {
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so it runs from
    // the first "(" to the last ")".
    size_t open = line.find('(');
    // Searching from the end matters for a name such as "a) b", where the first ")" would cut the
    // name short and shift every later field.
    size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcessSample s;
    s.pid = pid;
    s.name = std::string(line.substr(open + 1, close - open - 1));
    // Fields after the name, numbered as in proc(5): 3 state, ..., 14 utime, 15 stime,
    // 22 starttime, 24 rss.
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(close + 1);
    size_t pos = 0;
    while (pos < rest.size()) {
        // The newline counts as a separator too, so it never sticks to the last field.
        size_t start = rest.find_first_not_of(" \n", pos);
        if (start == std::string_view::npos) break;
        size_t end = rest.find_first_of(" \n", start);
        if (end == std::string_view::npos) end = rest.size();
        fields.push_back(rest.substr(start, end - start));
        pos = end;
    }
    auto field = [&](size_t number) -> std::optional<uint64_t> {
        // Field 3 is the first one after the name and sits at index 0, so utime, field 14, is at
        // index 11. A line that is too short gives nullopt.
        size_t index = number - 3;
        if (index >= fields.size()) return std::nullopt;
        return parse_u64(fields[index]);
    };
    auto utime = field(14), stime = field(15), start = field(22);
    // Kept as text so that a missing field, which rejects the line, can be told from a negative
    // one, which counts as 0.
    auto rss_text = (24 - 3) < fields.size() ? fields[24 - 3] : std::string_view();
    if (!utime || !stime || !start || rss_text.empty()) return std::nullopt;
    s.cpu_ticks = *utime + *stime;
    s.start_ticks = *start;
    // rss is signed in the kernel's output; a negative value counts as 0.
    auto rss = parse_u64(rss_text);
    // The kernel counts rss in pages: 250 pages of 4096 bytes give 1024000 bytes.
    s.rss_bytes = rss ? *rss * page : 0;
    return s;
}

std::vector<ProcessSample> ProcReader::processes() const {
    std::vector<ProcessSample> out;
    DirListing dir(::opendir(root_.c_str()));
    if (!dir) return out;
    uint64_t page = page_size();
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        // Only the numbered directories are processes; entries such as "self" or "meminfo" are
        // passed over.
        if (!all_digits(name)) continue;
        auto pid = parse_u64(name);
        if (!pid || *pid > UINT32_MAX) continue;
        auto line = read_small_file(root_ / name / "stat");
        if (!line) continue;  // the process ended meanwhile
        if (auto s = parse_stat_line(static_cast<uint32_t>(*pid), *line, page)) out.push_back(std::move(*s));
    }
    return out;
}

std::vector<ProcessUsage> usage_between(const std::vector<ProcessSample>& earlier,
                                        const std::vector<ProcessSample>& later,
                                        std::chrono::duration<double> elapsed, long tps, uint32_t cpus) {
    // Holds pointers into `earlier`, which must stay unchanged while the map is in use.
    std::map<uint32_t, const ProcessSample*> before;
    for (const auto& s : earlier) before[s.pid] = &s;
    double seconds = elapsed.count();
    double cap = 100.0 * std::max<uint32_t>(cpus, 1);
    std::vector<ProcessUsage> out;
    out.reserve(later.size());
    for (const auto& s : later) {
        ProcessUsage u{s.pid, s.name, 0.0f, s.rss_bytes};
        auto it = before.find(s.pid);
        // Equal start times prove that the pid still belongs to the same process. The tick
        // comparison keeps the unsigned subtraction below from wrapping.
        if (it != before.end() && it->second->start_ticks == s.start_ticks && s.cpu_ticks >= it->second->cpu_ticks &&
            seconds > 0 && tps > 0) {
            // For example, 30 ticks at 100 per second are 0.3 s of work; over 0.2 s elapsed that
            // is 150 percent, allowed when there are at least two processors.
            double used = static_cast<double>(s.cpu_ticks - it->second->cpu_ticks) / static_cast<double>(tps);
            u.cpu_usage = static_cast<float>(std::clamp(used / seconds * 100.0, 0.0, cap));
        }
        out.push_back(std::move(u));
    }
    return out;
}

// to_chars without a precision writes the shortest text that reads back as the same float, and
// strtod then takes the double nearest to that text. The terminator has to be added because
// to_chars writes none.
Json float_json(float value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return Json(static_cast<double>(value));
    *end = '\0';
    return Json(std::strtod(buf, nullptr));
}

Json system_info(const ProcReader& reader) {
    Memory m = reader.memory();
    Json out = Json::object();
    out["os"] = "linux";
    out["arch"] = "x86_64";
    out["cpu_count"] = reader.cpu_count();
    out["total_memory"] = m.total_bytes;
    // Both values are unsigned, so the comparison prevents a wrap to a huge number when the
    // available figure is not below the total.
    out["used_memory"] = m.total_bytes > m.available_bytes ? m.total_bytes - m.available_bytes : 0;
    return out;
}

Json capabilities(const ProcReader& reader) {
    Memory m = reader.memory();
    Json out = Json::object();
    out["platform"] = "linux";
    out["arch"] = "x86_64";
    out["is_apple_silicon"] = false;
    out["offline_whisper_supported"] = false;
    // The shift divides by 2^30 and rounds down: 16600000000 bytes give 15.
    out["ram_gb"] = m.total_bytes >> 30;
    out["cpu_cores"] = reader.cpu_count();
    return out;
}

// Each time stamp is taken just before its pass, so the elapsed time includes the first scan as
// well as the pause. Using the nominal pause instead would overstate usage when the scan is slow.
Json running_processes(const ProcReader& reader, std::chrono::milliseconds pause) {
    auto t0 = std::chrono::steady_clock::now();
    auto first = reader.processes();
    std::this_thread::sleep_for(pause);
    auto t1 = std::chrono::steady_clock::now();
    auto second = reader.processes();
    auto usage = usage_between(first, second, t1 - t0, ticks_per_second(), reader.cpu_count());
    Json out = Json::array();
    for (auto& u : usage) {
        Json p = Json::object();
        p["pid"] = u.pid;
        p["name"] = std::move(u.name);
        p["cpu_usage"] = float_json(u.cpu_usage);
        p["memory_usage"] = u.memory_bytes;
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace sysinfo

namespace {

using namespace sysinfo;

// get_running_processes sleeps between its samples, so it goes to the blocking pool instead of
// holding up a worker.
constexpr CommandEntry kCommands[] = {
    {"get_system_info", &get_system_info, Pool::Worker},
    {"get_running_processes", &get_running_processes, Pool::Blocking},
    {"detect_capabilities", &detect_capabilities, Pool::Worker},
    {"get_active_windows", &get_active_windows, Pool::Worker},
    {"is_app_installed", &is_app_installed, Pool::Worker},
};

}  // namespace

std::span<const CommandEntry> system_commands() { return kCommands; }

}  // namespace corvanta
