// Helpers for the platform services' commands: a body that returns a value or an error text,
// registered under its full name ("plugin:<service>|<command>").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/core/invocation.hpp"
#include "shell/core/reply.hpp"
#include "shell/core/run_body.hpp"
#include "shell/services/platform.hpp"

namespace corvanta::ipc {

using ServiceBody = std::function<Expected<Json>(Invocation& inv)>;

// Registers `body` for "plugin:<service>|<command>", run on `pool` (see Pool; Main for bodies that
// touch widgets) and answered once, a throw included.
inline void register_body(std::string_view service, std::string_view command, Pool pool, ServiceBody body) {
    std::string name = "plugin:" + std::string(service) + "|" + std::string(command);
    platform::register_command(name, [pool, body = std::move(body)](Invocation&& inv, Reply&& reply) {
        run_body(pool, std::move(inv), std::move(reply), body);
    });
}

// A command of a service that this host does not provide: always an explicit refusal.
inline void register_unsupported(std::string_view service, std::string_view command) {
    std::string text = "the " + std::string(service) + " command `" + std::string(command) + "` is not supported";
    register_body(service, command, Pool::Caller, [text](Invocation&) -> Expected<Json> { return err(text); });
}

}  // namespace corvanta::ipc
