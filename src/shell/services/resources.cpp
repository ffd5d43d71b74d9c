/*
 * Stores shared objects under numeric ids behind one lock and offers a command that closes one.
 * Removal moves entries out to the caller, so the last reference is dropped after the lock is
 * released.
 */
#include "shell/services/resources.hpp"

#include <fmt/format.h>

#include "shell/core/args.hpp"
#include "shell/ipc/platform_commands.hpp"

namespace corvanta::resources {

uint64_t Table::add(Kind kind, std::string owner, std::shared_ptr<void> object, bool pinned) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow: after 1 and 2 are removed the next is still 3, so a stale id
    // cannot reach a newer object.
    uint64_t rid = next_rid_++;
    entries_.emplace(rid, Entry{kind, std::move(owner), std::move(object), pinned});
    return rid;
}

bool Table::contains(uint64_t rid) const {
    std::lock_guard lock(mutex_);
    return entries_.count(rid) != 0;
}

Expected<Entry> Table::remove(uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return err(not_found(rid));
    // Moved out before the erase, which then destroys an empty entry and runs no object's
    // destructor under the lock.
    Entry out = std::move(it->second);
    entries_.erase(it);
    return out;
}

std::vector<Entry> Table::drop_owner(std::string_view owner) {
    std::vector<Entry> out;
    std::lock_guard lock(mutex_);
    // The map is ordered by id, so the walk yields entries in the order they were made.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.pinned && it->second.owner == owner) {
            out.push_back(std::move(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::size_t Table::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string not_found(uint64_t rid) { return fmt::format("resource id {} not found", rid); }

std::shared_ptr<Table> table(App& app) { return app.state<Table>(); }

void install(ipc::PlatformCommands& commands, App& app) {
    app.manage(std::make_shared<Table>());
    // Menus and tray icons wrap widgets: they are released on the main thread.
    commands.register_body("resources", "close", Pool::Main, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(rid, arg<uint64_t>(inv, "rid"));
        auto t = table(*inv.app);
        if (!t) return err(not_found(rid));
        CV_TRY(entry, t->remove(rid));
        // Drops the table's reference here, on the main thread; the object lives on if something
        // else still holds it.
        entry.object.reset();
        return Json();
    });
}

}  // namespace corvanta::resources
