// The desktop portal's screenshot request: a non-interactive Screenshot call whose answer comes
// as a Response signal on a request object; the image file it names is read and removed.
// The wait runs in a private main context of the calling thread (never the GTK main loop), so
// call it from any thread but the main one. No locks.
#pragma once

#include <chrono>
#include <string>

#include "capture/capture.hpp"
#include "util/expected.hpp"

namespace corvanta::capture::portal {

// How long to wait for the portal's answer: CORVANTA_PORTAL_TIMEOUT_MS, else the build setting.
std::chrono::milliseconds answer_timeout();

// The request path a portal uses for `sender` (a unique bus name) and `token`.
std::string request_path(const std::string& sender, const std::string& token);

Expected<Image> capture_desktop();

}  // namespace corvanta::capture::portal
