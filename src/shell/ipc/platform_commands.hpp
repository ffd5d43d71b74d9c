// Helpers for the platform services' commands: a body that returns a value or an error text,
// registered under its full name ("plugin:<service>|<command>").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/invocation.hpp"
#include "shell/reply.hpp"
#include "shell/runtime.hpp"
#include "shell/services/platform.hpp"

namespace corvanta::ipc {

using ServiceBody = std::function<Expected<Json>(Invocation& inv)>;

inline void answer(Reply& reply, Expected<Json> result) {
    if (result) reply.resolve(*result);
    else reply.reject(result.error());
}

enum class RunOn { Caller, Worker, Blocking };

// Registers `body` for "plugin:<service>|<command>". Caller: runs on the thread that received the
// call (cheap bodies only); Worker / Blocking: on the runtime's pools.
inline void register_body(std::string_view service, std::string_view command, RunOn where, ServiceBody body) {
    std::string name = "plugin:" + std::string(service) + "|" + std::string(command);
    platform::register_command(name, [where, body = std::move(body)](Invocation&& inv, Reply&& reply) {
        if (where == RunOn::Caller) {
            answer(reply, body(inv));
            return;
        }
        auto task = [body, inv = std::move(inv), reply = std::move(reply)]() mutable {
            try {
                answer(reply, body(inv));
            } catch (const std::exception& e) {
                reply.reject(std::string("command ") + inv.command + " failed: " + e.what());
            }
        };
        auto shared = std::make_shared<decltype(task)>(std::move(task));
        if (where == RunOn::Worker) runtime::spawn([shared] { (*shared)(); });
        else runtime::spawn_blocking([shared] { (*shared)(); });
    });
}

// A command of a service that this host does not provide: always an explicit refusal.
inline void register_unsupported(std::string_view service, std::string_view command) {
    std::string text = "the " + std::string(service) + " command `" + std::string(command) + "` is not supported";
    register_body(service, command, RunOn::Caller, [text](Invocation&) -> Expected<Json> { return err(text); });
}

}  // namespace corvanta::ipc
