// Screen-recording chunks, the fixed list of screen sources and the watcher notifications.
//
// A chunk is written to a temporary file in the target folder and then given its final name
// without replacing anything: a failed write leaves no partial chunk, two chunks of one source
// within one second both survive ("_1", "_2", ... before ".webm"), and a link planted at the
// final name is never followed.
#include "commands/screen_recording.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "util/create_dir_all.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace corvanta {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "corvanta::commands::screen_recording";

using process::os_error;

// The videos directory of user-dirs.dirs, read anew each time; "." when there is none.
fs::path videos_dir() {
    auto dir = paths::user_dir("VIDEOS");
    return dir ? *dir : fs::path(".");
}

std::string cleaned_source_name(std::string name) {
    for (char& c : name) {
        if (c == ' ' || c == '/') c = '_';
    }
    return name;
}

std::string local_time_stamp() {
    std::time_t now = std::time(nullptr);
    ::tzset();  // honour a changed TZ
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 32> buffer{};
    std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y%m%d_%H%M%S", &local);
    return std::string(buffer.data(), n);
}

Expected<void> write_all(int fd, std::span<const uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Creates a new temporary file in the folder; returns its name and descriptor.
Expected<std::pair<std::string, int>> create_temp_file(int dir_fd) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = fmt::format(".recording_chunk_{:08x}{:08x}.part", random(), random());
        int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_pair(name, fd);
        if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
}

// Gives the temporary file the first free name of "<stem>.webm", "<stem>_1.webm", ...
Expected<std::string> publish(int dir_fd, const std::string& temp_name, const std::string& stem) {
    for (unsigned n = 0;; ++n) {
        std::string name = n == 0 ? stem + ".webm" : fmt::format("{}_{}.webm", stem, n);
        if (::renameat2(dir_fd, temp_name.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        int e = errno;
        if (e == EEXIST) continue;
        if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return os_error(e);
        // File systems without an exclusive rename: a hard link never replaces either.
        if (::linkat(dir_fd, temp_name.c_str(), dir_fd, name.c_str(), 0) == 0) {
            ::unlinkat(dir_fd, temp_name.c_str(), 0);
            return name;
        }
        e = errno;
        if (e == EEXIST) continue;
        return os_error(e);
    }
}

Expected<fs::path> save_chunk(const std::string& source_name, std::span<const uint8_t> data) {
    fs::path folder = videos_dir() / paths::kProductFolder;
    CV_TRY_VOID(create_dir_all(folder));
    if (source_name.find('\0') != std::string::npos) return err("file name contained an unexpected NUL byte");
    std::string stem = "recording_" + cleaned_source_name(source_name) + "_" + local_time_stamp();

    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return os_error(errno);
    CV_TRY(temp, create_temp_file(dir.get()));
    auto [temp_name, raw_fd] = temp;
    Expected<std::string> published = [&]() -> Expected<std::string> {
        UniqueFd file(raw_fd);
        CV_TRY_VOID(write_all(file.get(), data));
        return publish(dir.get(), temp_name, stem);
    }();
    if (!published) {
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return std::move(published).take_error();
    }
    return folder / *published;
}

Expected<Json> save_recording_chunk(Invocation& inv) {
    CV_TRY(source_id, arg<std::string>(inv, "sourceId"));
    CV_TRY(source_name, arg<std::string>(inv, "sourceName"));
    CV_TRY(data, arg<std::vector<uint8_t>>(inv, "data"));
    CV_TRY(is_manual_stop, arg<bool>(inv, "isManualStop"));
    (void)source_id;
    (void)is_manual_stop;
    CV_TRY(path, save_chunk(source_name, data));
    log::info(kTarget, "Saved recording chunk to {}", path.string());
    return Json();
}

Expected<Json> get_screen_sources(Invocation&) {
    Json source = Json::object();
    source["id"] = "screen0";
    source["name"] = "Primary Display";
    return Json::array({source});
}

Expected<Json> notify_watcher(Invocation& inv, std::string_view log_line, std::string_view message) {
    log::info(kTarget, "{}", log_line);
    Json payload = Json::object();
    payload["message"] = message;
    auto emitted = inv.app->emit("idle-state", payload);
    if (!emitted) return std::move(emitted).take_error();
    return Json();
}

Expected<Json> start_idle_watcher(Invocation& inv) {
    return notify_watcher(inv, "Starting idle watcher", "Idle watcher started");
}
Expected<Json> stop_idle_watcher(Invocation& inv) {
    return notify_watcher(inv, "Stopping idle watcher", "Idle watcher stopped");
}
Expected<Json> start_chokidar_watcher(Invocation& inv) {
    return notify_watcher(inv, "Starting chokidar watcher", "Chokidar watcher started");
}
Expected<Json> stop_chokidar_watcher(Invocation& inv) {
    return notify_watcher(inv, "Stopping chokidar watcher", "Chokidar watcher stopped");
}

constexpr std::array kCommands{
    CommandEntry{"save_recording_chunk", &save_recording_chunk},
    CommandEntry{"get_screen_sources", &get_screen_sources},
    CommandEntry{"start_idle_watcher", &start_idle_watcher},
    CommandEntry{"stop_idle_watcher", &stop_idle_watcher},
    CommandEntry{"start_chokidar_watcher", &start_chokidar_watcher},
    CommandEntry{"stop_chokidar_watcher", &stop_chokidar_watcher},
};

}  // namespace

std::span<const CommandEntry> screen_recording_commands() { return kCommands; }

}  // namespace corvanta
