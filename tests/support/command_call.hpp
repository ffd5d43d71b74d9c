// Calling a command body from a table the way the dispatcher does, for the tests of one module.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shell/core/app.hpp"
#include "shell/core/invocation.hpp"
#include "util/json.hpp"

namespace corvanta::test_support {

// An invocation of `command` with `args` as its argument object, from the window `window` of
// `app` (null: a body that needs no application).
inline Invocation make_invocation(App* app, std::string command, Json args = Json::object(),
                                  std::string window = "main") {
    Invocation inv;
    inv.command = std::move(command);
    inv.payload.body = std::move(args);
    inv.window_label = std::move(window);
    inv.app = app;
    return inv;
}
inline Invocation make_invocation(App& app, std::string command, Json args = Json::object(),
                                  std::string window = "main") {
    return make_invocation(&app, std::move(command), std::move(args), std::move(window));
}

// The entry of `name` in `table`; null when the table has no such command.
inline const CommandEntry* find_entry(std::span<const CommandEntry> table, std::string_view name) {
    for (const auto& e : table)
        if (e.name == name) return &e;
    return nullptr;
}

// The body of `name` in `table`; an empty body when the table has no such command.
inline CommandBody find_command(std::span<const CommandEntry> table, std::string_view name) {
    const CommandEntry* entry = find_entry(table, name);
    return entry ? entry->body : CommandBody(nullptr);
}

// Runs the command `name` of `table` once; "no such command <name>" when the table lacks it.
inline Expected<Json> call_command(std::span<const CommandEntry> table, App* app, std::string_view name,
                                   Json args = Json::object(), std::string window = "main") {
    CommandBody body = find_command(table, name);
    if (!body) return err("no such command " + std::string(name));
    Invocation inv = make_invocation(app, std::string(name), std::move(args), std::move(window));
    return body(inv);
}
inline Expected<Json> call_command(std::span<const CommandEntry> table, App& app, std::string_view name,
                                   Json args = Json::object(), std::string window = "main") {
    return call_command(table, &app, name, std::move(args), std::move(window));
}

}  // namespace corvanta::test_support
