// The commands of the platform services ("plugin:<service>|<command>"). The shell owns one table;
// each service registers its bodies into it when the shell installs the service, and the router
// looks a permitted "plugin:" call up there after the permission gate and runs the entry it finds
// (`run_entry`), as the interface commands' entries are run.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/invocation.hpp"
#include "shell/core/run_body.hpp"

namespace corvanta::ipc {

using ServiceBody = corvanta::ServiceBody;
using AnsweringBody = corvanta::AnsweringBody;

// Thread-safe. Entries are never removed, so a pointer that `find` returned stays valid for the
// life of the table.
class PlatformCommands {
public:
    // Registers `body` for "plugin:<service>|<command>", run on `pool` (see Pool; Main for bodies
    // that touch widgets) and answered once, a throw included. A second registration of a name
    // replaces the body of the first.
    void register_body(std::string_view service, std::string_view command, Pool pool, ServiceBody body);

    // Registers a body that takes the call's reply and answers it itself when its work ends, for
    // calls that wait on an outside peer without holding a thread; started on `pool` like a body.
    void register_answering(std::string_view service, std::string_view command, Pool pool, AnsweringBody body);

    // A command of a service that this host does not provide: always an explicit refusal.
    void register_unsupported(std::string_view service, std::string_view command);

    // The entry of "plugin:<service>|<command>", or nullptr.
    const CommandEntry* find(std::string_view full_name) const;

    // Every registered full name, sorted.
    std::vector<std::string> names() const;

private:
    // The entry's name views the map's key and its body the closure beside it: a map node never
    // moves, so neither dangles.
    struct Registered {
        ServiceBody closure;
        AnsweringBody answering;
        CommandEntry entry{"", nullptr};
    };
    template <class Body>
    void put(std::string_view service, std::string_view command, Pool pool, Body Registered::*field, Body body);
    mutable std::mutex mutex_;
    std::map<std::string, Registered, std::less<>> commands_;
};

}  // namespace corvanta::ipc
