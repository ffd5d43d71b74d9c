// Resident memory of a process and of its whole tree (WebKit's web and network processes
// included), from /proc: RSS, PSS (pages shared between processes split between them) and USS
// (the pages no other process maps; unlike PSS it does not move when unrelated processes that map
// the same libraries come and go).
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
    long uss = 0;  // KiB
};

// The "Rss:" and "Pss:" totals of one process.
inline Memory memory_kib(pid_t pid) {
    Memory m;
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) m.rss = std::atol(line.c_str() + 4);
        if (line.rfind("Pss:", 0) == 0) m.pss = std::atol(line.c_str() + 4);
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
            m.uss += std::atol(line.c_str() + 14);
    }
    return m;
}

struct ProcessMemory {
    std::string name;  // the command name (/proc/<pid>/comm)
    Memory memory;
};

// The process and every descendant, one by one.
inline std::vector<ProcessMemory> tree_processes(pid_t root) {
    std::vector<ProcessMemory> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        ProcessMemory p;
        std::ifstream comm(fmt::format("/proc/{}/comm", pid));
        std::getline(comm, p.name);
        p.memory = memory_kib(pid);
        out.push_back(std::move(p));
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
            std::ifstream children(task.path() / "children");
            pid_t child;
            while (children >> child) todo.push_back(child);
        }
    }
    return out;
}

// The totals over the process and every descendant.
inline Memory tree_memory_kib(pid_t root) {
    Memory total;
    for (const auto& p : tree_processes(root)) {
        total.rss += p.memory.rss;
        total.pss += p.memory.pss;
        total.uss += p.memory.uss;
    }
    return total;
}

}  // namespace bench
