// The resource table: objects the interface made (images, menus and menu items, tray icons),
// each under a resource id (`rid`) that is unique for the run and never reused.
//
// Every entry belongs to the page (window label) that made it. A page's entries are dropped when
// its webview commits a new load or its window is destroyed; pinned entries (the configured tray
// icon) never are. The table holds one reference to each object; other holders (a menu holding
// its items) keep theirs.
//
// Threads: the table itself may be used from any thread (one lock). Objects that wrap GTK widgets
// must only be released on the main thread, so the services remove entries there; the lock is
// never held while an object is released.
//
// The "resources" service:
//   "plugin:resources|close" {rid} -> null; an unknown id: "resource id {rid} not found".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.hpp"
#include "util/expected.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::resources {

enum class Kind : uint8_t { Image, Menu, Tray };

struct Entry {
    Kind kind = Kind::Image;
    std::string owner;             // the label of the window whose page made it
    std::shared_ptr<void> object;
    bool pinned = false;           // never dropped with its page
};

class Table {
public:
    uint64_t add(Kind kind, std::string owner, std::shared_ptr<void> object, bool pinned = false);

    // The object under `rid` when it is of `kind`, else nullptr.
    template <class T>
    std::shared_ptr<T> get(uint64_t rid, Kind kind) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end() || it->second.kind != kind) return nullptr;
        return std::static_pointer_cast<T>(it->second.object);
    }
    bool contains(uint64_t rid) const;

    // Takes the entry out; the caller releases it (on the main thread for GTK objects).
    Expected<Entry> remove(uint64_t rid);
    // Takes out every unpinned entry of the page `owner`, in the order they were made.
    std::vector<Entry> drop_owner(std::string_view owner);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    uint64_t next_rid_ = 1;
    std::map<uint64_t, Entry> entries_;
};

std::string not_found(uint64_t rid);

// The table of the running application (made at install).
std::shared_ptr<Table> table(App& app);

// Registers the table as state of `app` and the service's command.
void install(ipc::PlatformCommands& commands, App& app);

}  // namespace corvanta::resources
