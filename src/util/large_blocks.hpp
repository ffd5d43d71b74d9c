// Large heap blocks go back to the system as soon as they are freed, in this process and in the
// processes it starts (WebKit's web process holds the page's copies of the same payloads).
//
// glibc serves a block above its mmap threshold with a mapping of its own, but it raises that
// threshold (up to 32 MiB) each time such a block is freed; from then on blocks of megabytes come
// from the arenas, which keep the memory. IPC payloads of megabytes are decoded and freed on many
// worker threads, each with an arena of its own, so the processes kept hundreds of MiB after a few
// large calls. A fixed threshold keeps every block from 1 MiB up in a mapping of its own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvanta {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;

// Once, at the start of the process, before any other thread starts (it sets an environment
// variable, which child processes read at their start: glibc's malloc tunables).
inline void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
    const std::string setting = "glibc.malloc.mmap_threshold=" + std::to_string(kLargeBlockBytes);
    const char* given = std::getenv("GLIBC_TUNABLES");
    std::string tunables = given ? given : "";
    // A threshold the environment already sets is left as it is.
    if (tunables.find("glibc.malloc.mmap_threshold=") == std::string::npos)
        tunables = tunables.empty() ? setting : tunables + ":" + setting;
    setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
#endif
}

}  // namespace corvanta
