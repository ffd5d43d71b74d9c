/*
 * Chooses the thread a call's body runs on and turns the outcome into the call's answer. run_entry
 * moves the invocation and the reply into whatever closure crosses threads, with a copy of the
 * small body. Bodies that return a value end in answer(), while bodies that take the reply answer
 * it themselves.
 */
#include "shell/core/run_body.hpp"

#include <memory>
#include <utility>

#include "shell/core/runtime.hpp"

namespace corvanta {

namespace {

Expected<Json> call_body(const CommandBody& body, Invocation& inv) {
    return call_guarded(inv.command, [&] { return body(inv); });
}

// Runs the body on the main thread and waits for it there; fails when the loop has ended.
Expected<Json> call_on_main(const CommandBody& body, Invocation& inv) {
    // Checked before the body is touched: an answering body without an app also ends up here, and
    // invoking it directly would dereference its null closure_.
    if (!inv.app) return err("command " + inv.command + " failed: no application");
    // Capturing by reference works because this thread waits for the result. The outer Expected
    // tells whether the body ran at all, the inner one is its own result.
    auto done = inv.app->call_on_main_thread<Expected<Json>>(
        std::function<Expected<Json>()>([&body, &inv] { return call_body(body, inv); }));
    if (!done) return std::move(done).take_error();
    return std::move(done).value();
}

void answer(Expected<Json> result, Invocation& inv, Reply& reply) {
    // The error comes first, so JSON text stored before a failure is ignored.
    if (!result) reply.reject(result.error());
    else if (inv.result_json_text) reply.resolve_json_text(std::move(*inv.result_json_text));
    else reply.resolve(*result);
}

}  // namespace

void answer_call(const CommandBody& body, Invocation& inv, Reply& reply) {
    if (const AnsweringBody* answering = body.answering()) {
        // The body owns the reply from here; a throw before it took the reply rejects here.
        auto started = call_guarded(inv.command, [&]() -> Expected<Json> {
            (*answering)(std::move(inv), std::move(reply));
            return Json();
        });
        // If the body had already moved the reply out, this handle is empty and reject does
        // nothing.
        if (!started) reply.reject(started.error());
        return;
    }
    // The body runs while the arguments are evaluated, so result_json_text is set before answer()
    // reads it.
    answer(call_body(body, inv), inv, reply);
}

void run_entry(const CommandEntry& entry, Invocation&& inv, Reply&& reply) {
    switch (entry.pool) {
        case Pool::Caller: answer_call(entry.body, inv, reply); return;
        case Pool::Main:
            if (inv.app && inv.app->is_main_thread()) {
                answer_call(entry.body, inv, reply);
                return;
            }
            if (entry.body.answering() && inv.app) {
                // A body that answers by itself is started on the main thread; no thread waits.
                auto call = std::make_shared<std::pair<Invocation, Reply>>(std::move(inv), std::move(reply));
                // Shared because Reply is move-only, which would make a closure holding it
                // directly uncopyable. If the closure is destroyed unrun, Reply's destructor
                // rejects the call.
                App* app = call->first.app;
                (void)app->run_on_main_thread([body = entry.body, call] { answer_call(body, call->first, call->second); });
                return;
            }
            runtime::spawn_blocking([body = entry.body, inv = std::move(inv), reply = std::move(reply)]() mutable {
                answer(call_on_main(body, inv), inv, reply);
            });
            return;
        case Pool::Worker:
        case Pool::Blocking:
        case Pool::Exchange: break;
    }
    spawn_on(entry.pool, [body = entry.body, inv = std::move(inv), reply = std::move(reply)]() mutable {
        answer_call(body, inv, reply);
    });
}

bool runs_on_pool(Pool pool) { return pool == Pool::Worker || pool == Pool::Blocking || pool == Pool::Exchange; }

void spawn_on(Pool pool, runtime::Task task) {
    if (pool == Pool::Blocking) runtime::spawn_blocking(std::move(task));
    else if (pool == Pool::Exchange) runtime::spawn_exchange(std::move(task));
    else runtime::spawn(std::move(task));
}

}  // namespace corvanta
