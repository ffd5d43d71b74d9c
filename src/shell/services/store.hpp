// The "store" service: JSON key-value files, saved automatically 100 ms after a change.
// A file that does not parse gives an empty store in memory and is never rewritten.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta::store {

class Store;

// Opens (or returns the already open) store of `path`. The service keeps it open for the run.
// Fails with the read or parse error; the store then still exists, empty.
Expected<std::shared_ptr<Store>> open(const std::filesystem::path& path);

class Store {
public:
    virtual ~Store() = default;
    virtual std::optional<Json> get(const std::string& key) const = 0;
    virtual void set(const std::string& key, Json value) = 0;
    virtual bool remove(const std::string& key) = 0;
    // Writes pending changes now (normally done 100 ms after the last change).
    virtual Expected<void> save() = 0;
};

}  // namespace corvanta::store
