// Stores are kept open for the whole run, one per path. Saving writes a temporary file beside the
// store and renames it over the old one, so a crash never leaves half a file. Loading and saving
// hold the lock on the store's folder (every launch's writer takes it), under which a temporary
// that a killed save left behind is removed.
#include "shell/services/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shell/core/runtime.hpp"
#include "util/file_io.hpp"

namespace corvanta::store {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kAutosaveDelay = std::chrono::milliseconds(100);

// A store file larger than this is refused (and left as it is) rather than read into memory.
constexpr uint64_t kMaxStoreFileBytes = 16ull * 1024 * 1024;

Expected<void> write_atomically(const fs::path& path, const std::string& text) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    file_io::FolderLock lock(path);
    auto written = file_io::write_file_replacing(path.native(), text, 0600);
    if (!written) return err(fmt::format("failed to write the store file {}: {}", path.string(), written.error()));
    return {};
}

class FileStore final : public Store, public std::enable_shared_from_this<FileStore> {
public:
    FileStore(fs::path path, Json data, bool may_write)
        : path_(std::move(path)), data_(std::move(data)), may_write_(may_write) {}

    std::optional<Json> get(const std::string& key) const override {
        std::lock_guard lock(mutex_);
        auto it = data_.find(key);
        if (it == data_.end()) return std::nullopt;
        return *it;
    }

    void set(const std::string& key, Json value) override {
        std::lock_guard lock(mutex_);
        data_[key] = std::move(value);
        changed_locked();
    }

    bool remove(const std::string& key) override {
        std::lock_guard lock(mutex_);
        bool removed = data_.erase(key) > 0;
        if (removed) changed_locked();
        return removed;
    }

    Expected<void> save() override {
        std::lock_guard lock(mutex_);
        return save_locked();
    }

private:
    Expected<void> save_locked() {
        if (!dirty_) return {};
        if (!may_write_) {
            // The file on disk could not be read or parsed: it stays exactly as it is.
            return err(fmt::format("the store file {} could not be loaded and is left untouched", path_.string()));
        }
        auto written = write_atomically(path_, dump_json(data_.is_object() ? data_ : Json::object()));
        if (written) dirty_ = false;
        return written;
    }

    // Saves 100 ms after the last change (each change restarts the delay).
    void changed_locked() {
        dirty_ = true;
        last_change_ = Clock::now();
        if (save_scheduled_) return;
        save_scheduled_ = true;
        auto self = shared_from_this();
        runtime::spawn_blocking([self] { self->autosave(); });
    }

    void autosave() {
        for (;;) {
            Clock::time_point due;
            {
                std::lock_guard lock(mutex_);
                due = last_change_ + kAutosaveDelay;
                if (Clock::now() >= due) {
                    save_scheduled_ = false;
                    (void)save_locked();
                    return;
                }
            }
            std::this_thread::sleep_until(due);
        }
    }

    const fs::path path_;
    mutable std::mutex mutex_;
    Json data_;
    const bool may_write_;
    bool dirty_ = false;
    bool save_scheduled_ = false;
    Clock::time_point last_change_{};
};

struct Opened {
    std::shared_ptr<Store> store;
    std::optional<std::string> error;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Opened> stores;
};

Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

Opened load(const fs::path& path) {
    file_io::FolderLock lock(path);
    // Regular files only, opened without waiting (a pipe there would stall start-up) and capped
    // (a link to /dev/zero never ends). Whatever is refused is never written over.
    auto read = file_io::read_file_capped(path.native(), kMaxStoreFileBytes);
    if (!read) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
            return {std::make_shared<FileStore>(path, Json::object(), true), std::nullopt};
        return {std::make_shared<FileStore>(path, Json::object(), false),
                fmt::format("failed to read the store file {}: {}", path.string(), read.error())};
    }
    std::string content = std::move(read).value();
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
        return {std::make_shared<FileStore>(path, Json::object(), true), std::nullopt};
    }
    auto parsed = parse_json(content);
    if (!parsed) {
        return {std::make_shared<FileStore>(path, Json::object(), false),
                fmt::format("failed to parse the store file {}: {}", path.string(), parsed.error())};
    }
    if (!parsed->is_object()) {
        return {std::make_shared<FileStore>(path, Json::object(), false),
                fmt::format("failed to parse the store file {}: not a JSON object", path.string())};
    }
    return {std::make_shared<FileStore>(path, std::move(parsed).value(), true), std::nullopt};
}

}  // namespace

Expected<std::shared_ptr<Store>> open(const std::filesystem::path& path) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::string key = path.lexically_normal().string();
    auto it = r.stores.find(key);
    if (it == r.stores.end()) it = r.stores.emplace(key, load(path)).first;
    if (it->second.error) return err(*it->second.error);
    return it->second.store;
}

}  // namespace corvanta::store
