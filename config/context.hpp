// The built-in configuration of the application.
#pragma once

#include <memory>

#include "shell/config.hpp"
#include "util/expected.hpp"

namespace corvanta {

// Builds the complete built-in configuration. Called once per launch, on a thread of its own.
Expected<std::shared_ptr<const AppConfig>> build_generated_context();

// The interface origin: the built-in one unless CORVANTA_INTERFACE_ORIGIN overrides it (tests).
std::string interface_origin_setting();

}  // namespace corvanta
