// Running the body of one call and answering it exactly once. Every path that runs a command
// body, the system's own commands and the platform services' alike, goes through here, so that
// a body that throws rejects its call instead of ending the host.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "shell/core/invocation.hpp"
#include "shell/core/reply.hpp"
#include "shell/core/runtime.hpp"

namespace corvanta {

// Handles a call; returns false when it does not know the name (the router then rejects with
// "Command {name} not found"). Moves from its arguments only when it returns true.
using CommandHandler = std::function<bool(Invocation&& inv, Reply&& reply)>;

// Runs `body(inv)`; a throw becomes the error "command <name> failed: <what>" ("command <name>
// failed" for a throw of no exception type).
template <class Body>
Expected<Json> call_guarded(Body& body, Invocation& inv) {
    try {
        return body(inv);
    } catch (const std::exception& e) {
        return err("command " + inv.command + " failed: " + e.what());
    } catch (...) {
        return err("command " + inv.command + " failed");
    }
}

// Runs `body(inv)` and answers `reply`: a value resolves (with `inv.result_json_text` when the
// body set it), an error or a throw rejects with its text.
template <class Body>
void answer_call(Body& body, Invocation& inv, Reply& reply) {
    Expected<Json> result = call_guarded(body, inv);
    if (!result) reply.reject(result.error());
    else if (inv.result_json_text) reply.resolve_json_text(std::move(*inv.result_json_text));
    else reply.resolve(*result);
}

// Runs `body(inv)` on the main thread and waits for it there; fails when the loop has ended.
template <class Body>
Expected<Json> call_on_main(Body& body, Invocation& inv) {
    if (!inv.app) return err("command " + inv.command + " failed: no application");
    auto done = inv.app->call_on_main_thread<Expected<Json>>(
        std::function<Expected<Json>()>([&body, &inv] { return call_guarded(body, inv); }));
    if (!done) return std::move(done).take_error();
    return std::move(done).value();
}

// Runs the body on `pool` (Caller: on this thread, for cheap bodies only) and answers once.
template <class Body>
void run_body(Pool pool, Invocation&& inv, Reply&& reply, Body body) {
    if (pool == Pool::Caller) {
        answer_call(body, inv, reply);
        return;
    }
    if (pool == Pool::Main) {
        runtime::spawn_blocking([body = std::move(body), inv = std::move(inv), reply = std::move(reply)]() mutable {
            auto on_main = [&body](Invocation& i) { return call_on_main(body, i); };
            answer_call(on_main, inv, reply);
        });
        return;
    }
    runtime::Task task = [body = std::move(body), inv = std::move(inv), reply = std::move(reply)]() mutable {
        answer_call(body, inv, reply);
    };
    switch (pool) {
        case Pool::Caller:
        case Pool::Main:
        case Pool::Worker: runtime::spawn(std::move(task)); break;
        case Pool::Blocking: runtime::spawn_blocking(std::move(task)); break;
        case Pool::Exchange: runtime::spawn_exchange(std::move(task)); break;
    }
}

}  // namespace corvanta
