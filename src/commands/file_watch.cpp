#include "commands/file_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shell/core/log.hpp"
#include "util/process.hpp"
#include "util/url.hpp"

namespace corvanta {

namespace {

// Creations, writes, metadata changes, renames and moves, deletions and closes after writing;
// never opens or reads.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF |
                                IN_DELETE | IN_DELETE_SELF | IN_CLOSE_WRITE;

// How long a folder renamed away waits for the matching arrival before its watches are dropped
// as moved out of the tree.
constexpr auto kMovePairingWindow = std::chrono::milliseconds(50);

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// The absolute form of a path as the watcher reports it: relative paths go under the current
// directory; "." components, doubled and trailing separators are dropped. ".." is kept, as
// the path may lead through a link.
std::string absolute_path(const std::string& path) {
    std::string base;
    if (path.empty() || path[0] != '/') {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) base = buf;
    }
    std::string combined = base.empty() ? path : base + "/" + path;
    std::string out;
    size_t i = 0;
    while (i < combined.size()) {
        while (i < combined.size() && combined[i] == '/') ++i;
        size_t end = combined.find('/', i);
        if (end == std::string::npos) end = combined.size();
        std::string_view part(combined.data() + i, end - i);
        if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        i = end;
    }
    return out.empty() ? "/" : out;
}

std::string watch_error_text(int errnum) {
    if (errnum == ENOSPC) return "inotify watch limit reached (fs.inotify.max_user_watches)";
    return process::os_error_text(errnum);
}

bool is_directory_entry(int dir_fd, const dirent* entry) {
    if (entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(st.st_mode);
}

}  // namespace

Expected<std::unique_ptr<FileWatcher>> FileWatcher::create(App& app) {
    std::unique_ptr<FileWatcher> watcher(new FileWatcher(app));
    watcher->inotify_fd_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watcher->inotify_fd_.get() < 0) return err(process::os_error_text(errno));
    watcher->wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (watcher->wake_fd_.get() < 0) return err(process::os_error_text(errno));
    return watcher;
}

FileWatcher::~FileWatcher() {
    stop_ = true;
    if (wake_fd_.get() >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
    // The descriptors close after the join; closing the inotify descriptor removes every watch.
}

Expected<void> FileWatcher::add_root(const std::string& path) {
    std::string absolute = absolute_path(path);
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0) return err(process::os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) {
        int wd = ::inotify_add_watch(inotify_fd_.get(), absolute.c_str(), kWatchMask);
        if (wd < 0) return err(watch_error_text(errno));
        paths_[wd] = absolute;
        return {};
    }
    if (auto failure = watch_tree(absolute, true, ReportEntries::No)) {
        std::string text = watch_error_text(failure->errnum);
        if (failure->path != absolute) text += " at " + url::to_valid_utf8(failure->path);
        return err(std::move(text));
    }
    return {};
}

std::optional<FileWatcher::AddFailure> FileWatcher::watch_tree(const std::string& dir, bool is_root,
                                                                ReportEntries report_entries) {
    // Depth-first without recursion, so a deep tree cannot exhaust the stack.
    std::vector<std::pair<std::string, bool>> stack{{dir, is_root}};
    while (!stack.empty()) {
        auto [current, root] = std::move(stack.back());
        stack.pop_back();
        // Below the roots a link is never followed, so a swapped-in link cannot lead the watch
        // out of the tree.
        uint32_t mask = kWatchMask | IN_ONLYDIR | (root ? 0 : IN_DONT_FOLLOW);
        int wd = ::inotify_add_watch(inotify_fd_.get(), current.c_str(), mask);
        if (wd < 0) {
            // A folder removed between its listing and its watch is no failure.
            if (!root && errno == ENOENT) continue;
            return AddFailure{errno, current};
        }
        paths_[wd] = current;

        // Listed after the watch exists, so nothing created meanwhile is missed.
        DirListing listing(::opendir(current.c_str()));
        if (!listing) continue;
        std::vector<std::string> subfolders;
        while (dirent* entry = ::readdir(listing.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string child = join(current, name);
            if (report_entries == ReportEntries::AsCreated) report(child, "created");
            if (is_directory_entry(::dirfd(listing.get()), entry)) subfolders.push_back(std::move(child));
        }
        listing.reset();
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.emplace_back(std::move(*it), false);
    }
    return std::nullopt;
}

void FileWatcher::start() { thread_ = std::thread([this] { run(); }); }

void FileWatcher::run() {
    // Aligned for struct inotify_event; one read returns many notifications.
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop_) {
        int timeout_ms = -1;
        if (!pending_moves_.empty()) {
            auto left = pending_moves_.front().deadline - std::chrono::steady_clock::now();
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
            timeout_ms = ms < 0 ? 0 : static_cast<int>(ms) + 1;
        }
        pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
        int rc = ::poll(fds, 2, timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stop_ || (fds[1].revents & POLLIN)) break;
        if (fds[0].revents & POLLIN) {
            for (;;) {
                ssize_t got = ::read(inotify_fd_.get(), buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                handle_buffer(buffer, static_cast<size_t>(got));
                if (stop_) break;
            }
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            break;
        }
        resolve_expired_moves();
    }
    log::print_line("[FileSystem] File watching stopped");
}

void FileWatcher::handle_buffer(const char* data, size_t size) {
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= size) {
        const auto* event = reinterpret_cast<const inotify_event*>(data + offset);
        offset += sizeof(inotify_event) + event->len;
        uint32_t mask = event->mask;

        // Queue overflows (a rescan request) are dropped, as are unmounts.
        if (mask & IN_Q_OVERFLOW) continue;
        if (mask & IN_IGNORED) {
            paths_.erase(event->wd);
            continue;
        }
        auto it = paths_.find(event->wd);
        if (it == paths_.end()) continue;
        std::string path = it->second;
        if (event->len > 0 && event->name[0] != '\0') path = join(path, std::string_view(event->name, strnlen(event->name, event->len)));
        bool is_dir = (mask & IN_ISDIR) != 0;

        bool renamed_inside = false;
        if ((mask & IN_MOVED_TO) && is_dir) {
            for (auto p = pending_moves_.begin(); p != pending_moves_.end(); ++p) {
                if (p->cookie != event->cookie) continue;
                rename_subtree(p->path, path);
                pending_moves_.erase(p);
                renamed_inside = true;
                break;
            }
        }

        std::string_view event_type;
        if (mask & IN_CREATE) event_type = "created";
        else if (mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) event_type = "modified";
        else if (mask & (IN_DELETE | IN_DELETE_SELF)) event_type = "deleted";
        if (!event_type.empty()) report(path, event_type);

        if ((mask & IN_CREATE) && is_dir) {
            // Watch failures here are dropped silently, like every watcher error while running.
            (void)watch_tree(path, false, ReportEntries::AsCreated);
        } else if ((mask & IN_MOVED_FROM) && is_dir) {
            pending_moves_.push_back({event->cookie, path, std::chrono::steady_clock::now() + kMovePairingWindow});
        } else if ((mask & IN_MOVED_TO) && is_dir && !renamed_inside) {
            (void)watch_tree(path, false, ReportEntries::No);
        }
    }
}

void FileWatcher::resolve_expired_moves() {
    auto now = std::chrono::steady_clock::now();
    while (!pending_moves_.empty() && pending_moves_.front().deadline <= now) {
        // Renamed away without arriving in a watched folder: the folder left the tree.
        forget_subtree(pending_moves_.front().path);
        pending_moves_.erase(pending_moves_.begin());
    }
}

namespace {
bool is_within(const std::string& path, const std::string& root) {
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}
}  // namespace

void FileWatcher::rename_subtree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : paths_) {
        if (is_within(path, from)) path = to + path.substr(from.size());
    }
}

void FileWatcher::forget_subtree(const std::string& root) {
    for (auto it = paths_.begin(); it != paths_.end();) {
        if (is_within(it->second, root)) {
            ::inotify_rm_watch(inotify_fd_.get(), it->first);
            it = paths_.erase(it);
        } else {
            ++it;
        }
    }
}

void FileWatcher::report(const std::string& path, std::string_view event_type) {
    std::string text = url::to_valid_utf8(path);
    log::print_line(fmt::format("[FileSystem] File event: {} - {}", event_type, text));
    auto now = std::chrono::system_clock::now().time_since_epoch();
    Json payload = Json::object();
    payload["path"] = text;
    payload["event_type"] = event_type;
    payload["timestamp"] = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // A failed emit is ignored; the loop goes on.
    (void)app_.emit("file-changed", payload);
}

}  // namespace corvanta
