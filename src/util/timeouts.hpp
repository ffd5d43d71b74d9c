// Time-outs of calls to helper programs and desktop services: build settings (CMake cache
// variables of the same name, see README) with an environment override, read on each call.
//   CORVANTA_PROGRAM_TIMEOUT_MS: how long `which`, `xdotool`, `pactl` and `pw-cli` may run.
//   CORVANTA_CLIPBOARD_TIMEOUT_MS: how long a clipboard read may wait for the clipboard's owner.
//   CORVANTA_NOTIFICATION_TIMEOUT_MS: one D-Bus call to the notification server.
//   CORVANTA_FILE_MANAGER_TIMEOUT_MS: the D-Bus call that shows items in the file manager.
//   CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS: the D-Bus call of a GNOME Shell screenshot.
//   CORVANTA_PORTAL_START_TIMEOUT_MS: starting the desktop portal through the bus.
//   CORVANTA_PORTAL_CLOSE_TIMEOUT_MS: closing a portal request that was not answered.
//   CORVANTA_NAME_OWNER_TIMEOUT_MS: asking the bus which connection owns a name.
#pragma once

#include <chrono>

#include "util/env.hpp"

#ifndef CORVANTA_PROGRAM_TIMEOUT_MS_DEFAULT
#define CORVANTA_PROGRAM_TIMEOUT_MS_DEFAULT 10000
#endif
#ifndef CORVANTA_CLIPBOARD_TIMEOUT_MS_DEFAULT
#define CORVANTA_CLIPBOARD_TIMEOUT_MS_DEFAULT 10000
#endif
#ifndef CORVANTA_NOTIFICATION_TIMEOUT_MS_DEFAULT
#define CORVANTA_NOTIFICATION_TIMEOUT_MS_DEFAULT 10000
#endif
#ifndef CORVANTA_FILE_MANAGER_TIMEOUT_MS_DEFAULT
#define CORVANTA_FILE_MANAGER_TIMEOUT_MS_DEFAULT 5000
#endif
#ifndef CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS_DEFAULT
#define CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS_DEFAULT 30000
#endif
#ifndef CORVANTA_PORTAL_START_TIMEOUT_MS_DEFAULT
#define CORVANTA_PORTAL_START_TIMEOUT_MS_DEFAULT 25000
#endif
#ifndef CORVANTA_PORTAL_CLOSE_TIMEOUT_MS_DEFAULT
#define CORVANTA_PORTAL_CLOSE_TIMEOUT_MS_DEFAULT 2000
#endif
#ifndef CORVANTA_NAME_OWNER_TIMEOUT_MS_DEFAULT
#define CORVANTA_NAME_OWNER_TIMEOUT_MS_DEFAULT 5000
#endif

namespace corvanta::timeouts {

struct Setting {
    const char* variable;
    long long fallback_ms;
};

inline constexpr Setting kProgram{"CORVANTA_PROGRAM_TIMEOUT_MS", CORVANTA_PROGRAM_TIMEOUT_MS_DEFAULT};
inline constexpr Setting kClipboard{"CORVANTA_CLIPBOARD_TIMEOUT_MS", CORVANTA_CLIPBOARD_TIMEOUT_MS_DEFAULT};
inline constexpr Setting kNotificationCall{"CORVANTA_NOTIFICATION_TIMEOUT_MS", CORVANTA_NOTIFICATION_TIMEOUT_MS_DEFAULT};
inline constexpr Setting kFileManagerCall{"CORVANTA_FILE_MANAGER_TIMEOUT_MS", CORVANTA_FILE_MANAGER_TIMEOUT_MS_DEFAULT};
inline constexpr Setting kShellScreenshotCall{"CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS", CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS_DEFAULT};
inline constexpr Setting kPortalStartCall{"CORVANTA_PORTAL_START_TIMEOUT_MS", CORVANTA_PORTAL_START_TIMEOUT_MS_DEFAULT};
inline constexpr Setting kPortalCloseCall{"CORVANTA_PORTAL_CLOSE_TIMEOUT_MS", CORVANTA_PORTAL_CLOSE_TIMEOUT_MS_DEFAULT};
inline constexpr Setting kNameOwnerCall{"CORVANTA_NAME_OWNER_TIMEOUT_MS", CORVANTA_NAME_OWNER_TIMEOUT_MS_DEFAULT};

// The setting's value now: the environment variable when it holds a positive whole number.
inline std::chrono::milliseconds get(const Setting& s) { return env_milliseconds(s.variable, s.fallback_ms); }

}  // namespace corvanta::timeouts
