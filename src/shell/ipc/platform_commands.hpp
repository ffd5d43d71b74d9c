// The commands of the platform services ("plugin:<service>|<command>"). The shell owns one table;
// each service registers its handlers into it when the shell installs the service, and the router
// looks a permitted "plugin:" call up there after the permission gate.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/invocation.hpp"
#include "shell/core/reply.hpp"
#include "shell/core/run_body.hpp"

namespace corvanta::ipc {

// Answers the call through `reply` (from any thread). `inv.command` is the full name.
using PlatformHandler = std::function<void(Invocation&& inv, Reply&& reply)>;
using ServiceBody = std::function<Expected<Json>(Invocation& inv)>;

// Thread-safe. Handlers are never removed, so a pointer that `find` returned stays valid for the
// life of the table.
class PlatformCommands {
public:
    void register_command(std::string full_name, PlatformHandler handler);

    // Registers `body` for "plugin:<service>|<command>", run on `pool` (see Pool; Main for bodies
    // that touch widgets) and answered once, a throw included.
    void register_body(std::string_view service, std::string_view command, Pool pool, ServiceBody body);

    // A command of a service that this host does not provide: always an explicit refusal.
    void register_unsupported(std::string_view service, std::string_view command);

    // The handler of "plugin:<service>|<command>", or nullptr.
    const PlatformHandler* find(std::string_view full_name) const;

    // Every registered full name, sorted.
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, PlatformHandler, std::less<>> commands_;
};

}  // namespace corvanta::ipc
