#include "shell/ipc/platform_commands.hpp"

#include <utility>

namespace corvanta::ipc {

// The caller holds mutex_. A second registration of a name replaces the first one's body.
PlatformCommands::Registered& PlatformCommands::slot(std::string name) {
    auto& registered = commands_.try_emplace(std::move(name)).first->second;
    registered.closure = nullptr;
    registered.answering = nullptr;
    return registered;
}

static std::string full_name(std::string_view service, std::string_view command) {
    return "plugin:" + std::string(service) + "|" + std::string(command);
}

void PlatformCommands::register_body(std::string_view service, std::string_view command, Pool pool,
                                     ServiceBody body) {
    std::string name = full_name(service, command);
    std::lock_guard lock(mutex_);
    auto& registered = slot(name);
    registered.closure = std::move(body);
    registered.entry = CommandEntry{commands_.find(name)->first, CommandBody(&registered.closure), pool};
}

void PlatformCommands::register_answering(std::string_view service, std::string_view command, Pool pool,
                                          AnsweringBody body) {
    std::string name = full_name(service, command);
    std::lock_guard lock(mutex_);
    auto& registered = slot(name);
    registered.answering = std::move(body);
    registered.entry = CommandEntry{commands_.find(name)->first, CommandBody(&registered.answering), pool};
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
