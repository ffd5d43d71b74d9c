// Sanitizer builds only: the process ends with _exit, which skips the leak check LeakSanitizer
// runs at normal exit, so the exit path runs it explicitly. A no-op in other builds.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define CORVANTA_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANTA_HAVE_LSAN 1
#endif
#endif

#ifdef CORVANTA_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace corvanta::sanitizer {

// Reports leaks on standard error (and ends the process with the sanitizer's exit code when
// there are any).
inline void leak_check_before_exit() {
#ifdef CORVANTA_HAVE_LSAN
    __lsan_do_leak_check();
#endif
}

}  // namespace corvanta::sanitizer
