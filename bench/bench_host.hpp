// What the in-process benchmark hosts share: a quiet log and the host's own built-in
// configuration, with the interface at the benchmark's origin.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "config/context.hpp"
#include "shell/core/log.hpp"

namespace bench {

// The configuration for a host whose interface is at `origin`; null (after printing why) when it
// cannot be built. Log records are kept off standard output, which carries the figures.
inline std::shared_ptr<const corvanta::AppConfig> quiet_host_config(const std::string& origin) {
    using namespace corvanta;
    setenv("CORVANTA_INTERFACE_ORIGIN", origin.c_str(), 1);
    log::LoggerOptions quiet;
    quiet.to_stdout = false;
    log::install(std::make_shared<log::Logger>(quiet));
    auto config = build_generated_context();
    if (!config) {
        std::fprintf(stderr, "configuration: %s\n", config.error().c_str());
        return nullptr;
    }
    return *config;
}

}  // namespace bench
