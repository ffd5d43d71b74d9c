#include "shell/ipc/platform_commands.hpp"

#include <utility>

namespace corvanta::ipc {

void PlatformCommands::register_command(std::string full_name, PlatformHandler handler) {
    std::lock_guard lock(mutex_);
    commands_[std::move(full_name)] = std::move(handler);
}

void PlatformCommands::register_body(std::string_view service, std::string_view command, Pool pool,
                                     ServiceBody body) {
    std::string name = "plugin:" + std::string(service) + "|" + std::string(command);
    register_command(std::move(name), [pool, body = std::move(body)](Invocation&& inv, Reply&& reply) {
        run_body(pool, std::move(inv), std::move(reply), body);
    });
}

void PlatformCommands::register_unsupported(std::string_view service, std::string_view command) {
    std::string text = "the " + std::string(service) + " command `" + std::string(command) + "` is not supported";
    register_body(service, command, Pool::Caller, [text](Invocation&) -> Expected<Json> { return err(text); });
}

const PlatformHandler* PlatformCommands::find(std::string_view full_name) const {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(full_name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> PlatformCommands::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, handler] : commands_) out.push_back(name);
    return out;
}

}  // namespace corvanta::ipc
