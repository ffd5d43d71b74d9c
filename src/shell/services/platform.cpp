/*
 * Keeps one process-wide map from full command name to handler, filled by register_command and
 * read by find_command under the same lock.
 */
#include "shell/services/platform.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace corvanta::platform {

namespace {

struct Registry {
    std::mutex mutex;
    // A std::map does not move its nodes as it grows, which the pointers from find_command rely
    // on. std::less<> allows lookup by string_view without building a string.
    std::map<std::string, Handler, std::less<>> commands;
};

Registry& registry() {
    // Never destroyed, so it stays usable while the process exits.
    static auto* r = new Registry();
    return *r;
}

}  // namespace

void register_command(std::string full_name, Handler handler) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.commands[std::move(full_name)] = std::move(handler);
}

const Handler* find_command(std::string_view full_name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.commands.find(full_name);
    // Handlers are never removed, so the pointer stays valid.
    return it == r.commands.end() ? nullptr : &it->second;
}

}  // namespace corvanta::platform
