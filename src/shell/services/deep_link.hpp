// The "deep-link" service. This host declares no URL scheme and forwards no command line, so it
// never receives a link by itself: `plugin:deep-link|get_current` answers null. `announce` emits
// "deep-link://new-url" with the JSON text of a string array, as a link arriving would.
//
// Test seam: with CORVANTA_TEST_SEAMS=1 the app-wide event "test:deep-link" (a string array,
// emitted for example by a page through plugin:event|emit) is announced as incoming links.
#pragma once

#include <string>
#include <vector>

#include "shell/core/app.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::deep_link {

void install(ipc::PlatformCommands& commands);
void announce(App& app, const std::vector<std::string>& urls);
// Subscribes the test seam when CORVANTA_TEST_SEAMS is "1". Called after the setup step.
void install_test_seam(App& app);

}  // namespace corvanta::deep_link
