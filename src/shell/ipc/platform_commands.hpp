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

// As above, but a body that wrote its result as JSON text (Invocation::result_json_text)
// resolves with that text.
inline void answer(Reply& reply, Invocation& inv, Expected<Json> result) {
    if (result && inv.result_json_text) reply.resolve_json_text(std::move(*inv.result_json_text));
    else answer(reply, std::move(result));
}

enum class RunOn { Caller, Worker, Blocking, Main };

// Registers `body` for "plugin:<service>|<command>". Caller: runs on the thread that received the
// call (cheap bodies only); Worker / Blocking: on the runtime's pools; Main: on the main thread,
// waited for from the blocking pool (bodies that touch widgets).
inline void register_body(std::string_view service, std::string_view command, RunOn where, ServiceBody body) {
    std::string name = "plugin:" + std::string(service) + "|" + std::string(command);
    platform::register_command(name, [where, body = std::move(body)](Invocation&& inv, Reply&& reply) {
        if (where == RunOn::Caller) {
            answer(reply, inv, body(inv));
            return;
        }
        auto task = [where, body, inv = std::move(inv), reply = std::move(reply)]() mutable {
            try {
                if (where == RunOn::Main) {
                    auto on_main = inv.app->call_on_main_thread<Expected<Json>>(
                        std::function<Expected<Json>()>([&body, &inv]() -> Expected<Json> {
                            try {
                                return body(inv);
                            } catch (const std::exception& e) {
                                return err(std::string("command ") + inv.command + " failed: " + e.what());
                            }
                        }));
                    answer(reply, inv, on_main ? std::move(on_main).value() : Expected<Json>(std::move(on_main).take_error()));
                    return;
                }
                answer(reply, inv, body(inv));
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
