// Calling a command of a table of platform commands the way the router does (the entry on its
// pool), for the tests of one service.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "shell/core/run_body.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "tests/support/command_call.hpp"

namespace corvanta::test_support {

struct PlatformAnswer {
    bool found = false;  // the table has the command
    bool answered = false;
    bool ok = false;
    std::string body;  // the JSON text of the value, or of the error message
};

// Runs "plugin:<service>|<command>" `full_name` from `commands` with `args` as its argument object
// and waits at most `limit` for the answer.
inline PlatformAnswer call_platform(const ipc::PlatformCommands& commands, App& app, std::string full_name,
                                    Json args = Json::object(), std::string window = "main",
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    PlatformAnswer answer;
    const CommandEntry* entry = commands.find(full_name);
    if (!entry) return answer;
    answer.found = true;
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    run_entry(*entry, make_invocation(app, std::move(full_name), std::move(args), std::move(window)),
              Reply([promise](bool ok, std::string body) { promise->set_value({ok, std::move(body)}); }));
    if (future.wait_for(limit) != std::future_status::ready) return answer;
    auto [ok, body] = future.get();
    answer.answered = true;
    answer.ok = ok;
    answer.body = std::move(body);
    return answer;
}

}  // namespace corvanta::test_support
