// Resident memory of a process and of its whole tree (WebKit's web and network processes
// included), from /proc: RSS, and PSS (pages shared between processes split between them).
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace bench {

struct Memory {
    long rss = 0;  // KiB
    long pss = 0;  // KiB
};

// The "Rss:" and "Pss:" totals of one process.
inline Memory memory_kib(pid_t pid) {
    Memory m;
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) m.rss = std::atol(line.c_str() + 4);
        if (line.rfind("Pss:", 0) == 0) m.pss = std::atol(line.c_str() + 4);
    }
    return m;
}

// The process and every descendant.
inline Memory tree_memory_kib(pid_t root) {
    Memory total;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        Memory m = memory_kib(pid);
        total.rss += m.rss;
        total.pss += m.pss;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
            std::ifstream children(task.path() / "children");
            pid_t child;
            while (children >> child) todo.push_back(child);
        }
    }
    return total;
}

}  // namespace bench
