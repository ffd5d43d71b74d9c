// Large heap blocks go back to the system as soon as they are freed.
//
// glibc serves a block above its mmap threshold with a mapping of its own, but it raises that
// threshold (up to 32 MiB) each time such a block is freed; from then on blocks of megabytes come
// from the arenas, which keep the memory. IPC payloads of megabytes are decoded and freed on many
// worker threads, each with an arena of its own, and malloc_trim does not release the top of a
// thread's arena: the process kept hundreds of MiB after a few large calls. A fixed threshold
// keeps every block from 1 MiB up in a mapping of its own, which its free unmaps; a large call
// then faults its buffers in afresh, about a millisecond per 16 MiB.
#pragma once

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvanta {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;

// Once, at the start of the process.
inline void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

}  // namespace corvanta
