// Running a table entry for one call and answering it exactly once. The interface commands and
// the platform services' commands both run through here, and `call_guarded` is the one place where
// a throw out of a call becomes its rejection, so that no body can end the host.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "shell/core/invocation.hpp"
#include "shell/core/reply.hpp"
#include "shell/core/task_pool.hpp"
#include "util/expected.hpp"

namespace corvanta {

// The interface commands' entry point: handles a call and returns true, or returns false when it
// does not know the name (the router then rejects with "Command {name} not found"). Moves from its
// arguments only when it returns true.
using CommandHandler = std::function<bool(Invocation&& inv, Reply&& reply)>;

// Runs `f()` for the call `command`; a throw becomes the error "command <command> failed: <what>"
// ("command <command> failed" for a throw of no exception type).
template <class F>
Expected<Json> call_guarded(std::string_view command, F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return err("command " + std::string(command) + " failed: " + e.what());
    } catch (...) {
        return err("command " + std::string(command) + " failed");
    }
}

// Runs `body(inv)` on this thread and answers `reply`: a value resolves (with `inv.result_json_text`
// when the body set it), an error or a throw rejects with its text.
void answer_call(const CommandBody& body, Invocation& inv, Reply& reply);

// Runs the entry's body for the call on the entry's pool and answers once. Caller runs in place;
// Main runs in place when this is the main thread, else from the blocking pool, which waits for the
// main thread. A closure that the body refers to must outlive the call (the platform table keeps
// its closures for the life of the process).
void run_entry(const CommandEntry& entry, Invocation&& inv, Reply&& reply);

// True for the pools that are threads of their own (Worker, Blocking, Exchange).
bool runs_on_pool(Pool pool);

// Starts `task` on one of those pools' threads.
void spawn_on(Pool pool, runtime::Task task);

}  // namespace corvanta
