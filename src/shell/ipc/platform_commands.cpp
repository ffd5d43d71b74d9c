/*
 * Keeps the table that maps full command names to entries the router can run. Both kinds of
 * registration go through put, which stores the body in the map node and then builds an entry
 * pointing into that node; find hands out the entry's address. The mutex guards the map during
 * each call, not the running of a body.
 */
#include "shell/ipc/platform_commands.hpp"

#include <utility>

namespace corvanta::ipc {

// A second registration of a name replaces the first one's body, of either kind.
template <class Body>
void PlatformCommands::put(std::string_view service, std::string_view command, Pool pool, Body Registered::*field,
                           Body body) {
    std::string name = "plugin:" + std::string(service) + "|" + std::string(command);
    std::lock_guard lock(mutex_);
    // try_emplace keeps an existing node, so a repeated name reuses its key and address.
    auto& [key, registered] = *commands_.try_emplace(std::move(name)).first;
    // Clears both body fields, so a closure does not linger beside an answering body that replaces
    // it.
    registered = Registered{};
    registered.*field = std::move(body);
    // Must follow the move: the entry refers to the stored body and the map's key, as the
    // parameter and the local name end with this call.
    registered.entry = CommandEntry{key, CommandBody(&(registered.*field)), pool};
}

void PlatformCommands::register_body(std::string_view service, std::string_view command, Pool pool,
                                     ServiceBody body) {
    put(service, command, pool, &Registered::closure, std::move(body));
}

void PlatformCommands::register_answering(std::string_view service, std::string_view command, Pool pool,
                                          AnsweringBody body) {
    put(service, command, pool, &Registered::answering, std::move(body));
}

void PlatformCommands::register_unsupported(std::string_view service, std::string_view command) {
    std::string text = "the " + std::string(service) + " command `" + std::string(command) + "` is not supported";
    register_body(service, command, Pool::Caller, [text](Invocation&) -> Expected<Json> { return err(text); });
}

const CommandEntry* PlatformCommands::find(std::string_view full_name) const {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(full_name);
    return it == commands_.end() ? nullptr : &it->second.entry;
}

std::vector<std::string> PlatformCommands::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, handler] : commands_) out.push_back(name);
    return out;
}

}  // namespace corvanta::ipc
