// Recursive file watching over inotify, for start_file_watching / stop_file_watching.
//
// A FileWatcher owns one inotify descriptor, its watches and a receive thread. Watches are
// added by the creating command before `start()`; from then on only the receive thread touches
// them. The thread turns each notification into one "file-changed" event (printing the
// "[FileSystem] File event: ..." line first), adds watches for folders created or moved into a
// watched tree (scanning a new folder after watching it, so entries made inside it before the
// watch landed are reported as created), re-maps the paths of folders renamed inside the tree
// and drops the watches of folders moved out of it.
//
// Threads: create/add_root/start run on the calling command's thread; the receive loop runs on
// the watcher's own thread, which the destructor stops (atomic flag + eventfd) and joins. No
// lock is held while events are emitted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/core/app.hpp"
#include "util/expected.hpp"
#include "util/unique_fd.hpp"

namespace corvanta {

class FileWatcher {
public:
    // Creates the inotify instance. The error is the system's text ("... (os error N)").
    static Expected<std::unique_ptr<FileWatcher>> create(App& app);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches an existing path: a folder with everything below it, or a single file. A relative
    // path is taken under the current directory, and events carry the absolute path. Call only
    // before start(). The error is the watcher's description of the failure.
    Expected<void> add_root(const std::string& path);

    // Starts the receive thread.
    void start();

    // Number of inotify watches held (for reports and benchmarks; call before start()).
    size_t watch_count() const { return paths_.size(); }

private:
    explicit FileWatcher(App& app) : app_(app) {}

    struct PendingMove {
        uint32_t cookie = 0;
        std::string path;
        std::chrono::steady_clock::time_point deadline;
    };

    enum class ReportEntries : uint8_t { No, AsCreated };

    // Adds a watch on `dir` and on every folder below it (links are not followed).
    // Returns the first add error with its path; listing errors are skipped.
    struct AddFailure {
        int errnum = 0;
        std::string path;
    };
    std::optional<AddFailure> watch_tree(const std::string& dir, bool is_root, ReportEntries report);

    void run();
    void handle_buffer(const char* data, size_t size);
    void resolve_expired_moves();
    void rename_subtree(const std::string& from, const std::string& to);
    void forget_subtree(const std::string& path);
    void report(const std::string& path, std::string_view event_type);

    App& app_;
    UniqueFd inotify_fd_;
    UniqueFd wake_fd_;
    std::unordered_map<int, std::string> paths_;  // watch descriptor -> absolute path
    std::vector<PendingMove> pending_moves_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Holds the running watcher between start_file_watching and stop_file_watching. Registered in
// the application's state registry on first use. `replace` and `take` hold the mutex only to
// swap the pointer; the old watcher is stopped by the caller, outside the lock.
class FileWatchState {
public:
    std::unique_ptr<FileWatcher> replace(std::unique_ptr<FileWatcher> next) {
        std::lock_guard lock(mutex_);
        std::swap(current_, next);
        return next;
    }
    std::unique_ptr<FileWatcher> take() { return replace(nullptr); }

private:
    std::mutex mutex_;
    std::unique_ptr<FileWatcher> current_;
};

}  // namespace corvanta
