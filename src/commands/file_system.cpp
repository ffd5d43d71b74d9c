/*
 * Handles the commands that let a caller work with files, folders, watches, configuration and
 * links. A handler typically takes its arguments from the invocation, returning early through
 * CV_TRY when one fails, then does the work through file_ops or a service and answers with a JSON
 * value or an error text. Handlers add a prefix to lower-level errors, so the text tells which
 * step failed. File watching is the part with lasting state: start and stop share one
 * FileWatchState held by the app. The table at the end ties command names to handlers and is what
 * the rest of the program receives.
 */
#include "commands/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/file_operations.hpp"
#include "commands/file_tree.hpp"
#include "commands/file_watch.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "shell/services/dialog.hpp"
#include "util/encoding.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace corvanta {

namespace {

using file_ops::before_epoch;
using file_ops::copy_regular_file;
using file_ops::create_dir_all;
using file_ops::create_parent_of;
using file_ops::extension_of;
using file_ops::file_name_of;
using file_ops::Follow;
using file_ops::kInvalidUtf8;
using file_ops::kNotRegularFile;
using file_ops::os_error;
using file_ops::path_exists;
using file_ops::read_regular_file;
using file_ops::read_utf8_file;
using file_ops::remove_tree;
using file_ops::status_of;
using file_ops::strip_trailing_separators;
using file_ops::write_whole_file;

// The limit is inclusive: a file of 1048576 bytes is read, one of 1048577 is refused.
constexpr uint64_t kMaxReadFileBytes = 1048576;
constexpr std::string_view kBeforeEpoch = "SystemTime must be later than UNIX_EPOCH";

// ---- JSON pieces ------------------------------------------------------------------------

Json file_timestamp(const timespec& t) {
    // Callers must rule out times before the epoch first: the unsigned cast would turn -1 second
    // into 18446744073709551615.
    Json j = Json::object();
    auto& members = *j.get_ptr<Json::object_t*>();
    members.reserve(2);
    // Appending straight to the member list keeps seconds ahead of nanoseconds and makes no check
    // for an existing key, so a key may be added only once.
    members.emplace_back("secs_since_epoch", static_cast<uint64_t>(t.tv_sec));
    members.emplace_back("nanos_since_epoch", static_cast<uint32_t>(t.tv_nsec));
    return j;
}

// A timestamp, or null when it lies before the epoch and cannot be written as one.
Json file_timestamp_or_null(const timespec& t) { return before_epoch(t) ? Json() : file_timestamp(t); }

std::string app_identifier(const Invocation& inv) { return inv.app->config().identifier; }

// ---- file commands ------------------------------------------------------------------------

Expected<Json> read_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    // path_exists is false for any status failure, so the metadata error below can only arise when
    // the file changes between the two calls.
    if (!path_exists(file_path)) return err("File does not exist: " + file_path);
    auto st = status_of(file_path, Follow::Links);
    if (!st) return err("Failed to get file metadata: " + st.error());
    // Folders are sorted out before the size test, so they are named as folders whatever size the
    // system reports for them.
    if (S_ISDIR(st->st_mode)) return err("Path is a directory, not a file: " + file_path);
    auto size = static_cast<uint64_t>(st->st_size);
    if (size > kMaxReadFileBytes) return err(fmt::format("File too large ({} bytes). Maximum size is 1MB.", size));
    if (!S_ISREG(st->st_mode)) return err("Failed to read file: " + std::string(kNotRegularFile));

    // The limit is passed on because the size above is only a snapshot and the reader opens the
    // path afresh.
    auto read = read_regular_file(file_path, kMaxReadFileBytes);
    if (!read) return err("Failed to read file: " + read.error());
    // The size at open can still be small when the growth came during the read, so the larger
    // figure is reported. A file of 1000 bytes at open that outgrew the limit while being read is
    // reported with the count of bytes that arrived.
    if (read->over_limit) {
        // The file grew past the limit after its status was read.
        return err(fmt::format("File too large ({} bytes). Maximum size is 1MB.",
                               std::max<uint64_t>(read->size_at_open, read->bytes.size())));
    }
    // JSON strings hold UTF-8, so other content is refused here and not altered to fit.
    if (!is_valid_utf8(read->bytes)) return err("Failed to read file: " + std::string(kInvalidUtf8));
    // Nothing has been changed on disk, so this call can fail where write_file reports null.
    if (before_epoch(st->st_mtim)) return err("JSON error: " + std::string(kBeforeEpoch));

    Json result = Json::object();
    result["content"] = std::move(read->bytes);
    // Size and time both come from the status taken before the read, not from the bytes.
    result["size"] = size;
    result["modified"] = file_timestamp(st->st_mtim);
    return result;
}

Expected<Json> write_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    CV_TRY(content, arg<std::string>(inv, "content"));
    // Missing parents come first, since the new content is put in place through a temporary beside
    // the file, which needs the folder to exist.
    if (auto made = create_parent_of(file_path); !made) return err("Failed to create directory: " + made.error());
    if (auto written = write_whole_file(file_path, content, 0666); !written)
        return err("Failed to write file: " + written.error());
    // The status is read after the write so that size and time describe the new file. An error
    // from here on leaves the new content in place.
    auto st = status_of(file_path, Follow::Links);
    if (!st) return err("Failed to get file metadata after write: " + st.error());

    Json result = Json::object();
    result["success"] = true;
    result["size"] = static_cast<uint64_t>(st->st_size);
    // A time before the epoch is reported as null: the file has been written, so failing
    // the call here would report a failure after a success.
    result["modified"] = file_timestamp_or_null(st->st_mtim);
    return result;
}

Expected<Json> file_exists(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    return Json(path_exists(file_path));
}

Expected<Json> delete_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    log::print_line("[FileSystem] Deleting file: " + file_path);
    // Following links here sends a link to a folder into the folder branch, where a second status
    // tells it from a real folder. A link to a file goes to the plain unlink, which removes the
    // link and leaves its target.
    auto st = status_of(file_path, Follow::Links);
    if (!st) return err("File or directory does not exist: " + file_path);
    if (S_ISDIR(st->st_mode)) {
        // A link to a folder is removed itself, never what it points to.
        std::string target = strip_trailing_separators(file_path);
        // The slashes have to go first: for "link/" the system resolves the link even when asked
        // not to follow it, and the folder behind it would be taken for the entry itself.
        auto own = status_of(target, Follow::NoLinks);
        Expected<void> removed = (own && S_ISLNK(own->st_mode))
                                     ? (::unlink(target.c_str()) == 0 ? Expected<void>() : err(os_error(errno)))
                                     : remove_tree(target);
        if (!removed) return err("Failed to delete directory: " + removed.error());
    } else if (::unlink(file_path.c_str()) != 0) {
        return err("Failed to delete file: " + os_error(errno));
    }
    log::print_line("[FileSystem] ✅ File deleted successfully");
    return Json(true);
}

Expected<Json> copy_file(Invocation& inv) {
    CV_TRY(source, arg<std::string>(inv, "source"));
    CV_TRY(destination, arg<std::string>(inv, "destination"));
    log::print_line(fmt::format("[FileSystem] Copying file: {} -> {}", source, destination));
    // The source is tested before any destination folder is created, so a missing source leaves no
    // new folders behind.
    if (!path_exists(source)) return err("Source file does not exist: " + source);
    if (auto made = create_parent_of(destination); !made)
        return err("Failed to create destination directory: " + made.error());
    if (auto copied = copy_regular_file(source, destination); !copied)
        return err("Failed to copy file: " + copied.error());
    log::print_line("[FileSystem] ✅ File copied successfully");
    return Json(true);
}

Expected<Json> get_file_info(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    if (!path_exists(file_path)) return err("File or directory does not exist: " + file_path);
    auto st = status_of(file_path, Follow::Links);
    if (!st) return err("Failed to get file metadata: " + st.error());

    std::string name;
    std::string extension;
    // Paths such as "/" or "a/.." have no last name, and a name that is not UTF-8 cannot go into
    // JSON. Both fields then stay empty and the call still succeeds.
    if (auto last = file_name_of(file_path); last && is_valid_utf8(*last)) {
        name = std::string(*last);
        extension = extension_of(*last);
    }
    // Built field by field, so the keys come out in ascending byte order.
    Json permissions = Json::object();
    permissions["readable"] = true;
    // The mask covers the write bits of owner, group and others: mode 0644 gives true, 0444 gives
    // false. It reads the mode only and does not test whether this process may write.
    permissions["writable"] = (st->st_mode & 0222) != 0;
    Json info = Json::object();
    info["extension"] = extension;
    info["is_directory"] = S_ISDIR(st->st_mode);
    info["is_file"] = S_ISREG(st->st_mode);
    // Whole seconds as a plain number, with 0 for times before the epoch, unlike the two-part
    // object that read_file returns.
    info["modified"] = before_epoch(st->st_mtim) ? uint64_t{0} : static_cast<uint64_t>(st->st_mtim.tv_sec);
    info["name"] = name;
    info["path"] = file_path;
    info["permissions"] = permissions;
    info["size"] = static_cast<uint64_t>(st->st_size);
    return info;
}

Expected<Json> ensure_directory(Invocation& inv) {
    CV_TRY(dir_path, arg<std::string>(inv, "dirPath"));
    if (auto made = create_dir_all(dir_path); !made) return err("Failed to create directory: " + made.error());
    return Json(true);
}

Expected<Json> get_app_data_dir(Invocation& inv) {
    CV_TRY(dir, paths::app_data_dir(app_identifier(inv)));
    // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, hence the lossy
    // conversion.
    return Json(utf8_lossy(dir.native()));
}

Expected<Json> write_secure_file(Invocation& inv) {
    // Unlike write_file, this handler does not create missing parent folders; ensure_directory can
    // be called beforehand for that.
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    CV_TRY(content, arg<std::string>(inv, "content"));
    // Plain text, not encrypted: new files are made readable by their owner only. Existing
    // files keep their mode.
    if (auto written = write_whole_file(file_path, content, 0600); !written)
        return err("Failed to write file: " + written.error());
    return Json(true);
}

Expected<Json> read_secure_file(Invocation& inv) {
    CV_TRY(file_path, arg<std::string>(inv, "filePath"));
    // No size limit applies here, unlike in read_file, so the whole file is held in memory.
    auto text = read_utf8_file(file_path);
    if (!text) return err("Failed to read file: " + text.error());
    return Json(std::move(*text));
}

Expected<Json> get_file_tree(Invocation& inv) {
    CV_TRY(project_path, arg<std::string>(inv, "projectPath"));
    if (!path_exists(project_path)) {
        log::print_line("Project path does not exist: " + project_path);
        // A missing project counts as an empty tree, not as an error. The answer goes out as
        // ready-made JSON text, just like the full tree below.
        inv.result_json_text = "[]";
        return Json();
    }
    // O_DIRECTORY makes the open fail for a plain file. Links are followed, so a project path that
    // is a link to a folder works. The descriptor's ownership passes to build_file_tree.
    UniqueFd root(::open(project_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return err(fmt::format("Failed to read directory {}: {}", project_path, os_error(errno)));
    CV_TRY(text, build_file_tree(std::move(root), project_path));
    // The call resolves with this text as it stands; the returned value is not used.
    inv.result_json_text = std::move(text);
    return Json();
}

// ---- folder picker ------------------------------------------------------------------------

Expected<Json> select_directory(Invocation& inv) {
    log::print_line("[FileSystem] Opening directory selection dialog");
    // The answer callback owns the only promise. Should the dialog service drop it uncalled,
    // the promise breaks and the wait below ends with the failure.
    auto promise = std::make_shared<std::promise<Expected<dialog::FolderAnswer>>>();
    // Has to be taken before the promise moves into the callback, since the local pointer is null
    // afterwards.
    auto answer = promise->get_future();
    // A std::promise cannot be copied; holding it through a shared_ptr keeps the callback
    // copyable.
    dialog::pick_folder(*inv.app, [promise = std::move(promise)](Expected<dialog::FolderAnswer> result) {
        try {
            promise->set_value(std::move(result));
        } catch (const std::future_error&) {
            // Answered already: only the first answer counts.
        }
    });
    // The optional lets the answer be constructed inside the try block and still be used after it.
    std::optional<Expected<dialog::FolderAnswer>> chosen;
    try {
        // Blocks this thread until the user has answered, which is why the command table puts this
        // handler in Pool::Blocking.
        chosen.emplace(answer.get());
    } catch (const std::future_error&) {
        return err("Dialog operation failed");
    }
    // An error from the service gets the same text as a broken promise; its own description is not
    // passed on.
    if (!*chosen) return err("Dialog operation failed");
    Json result = Json::object();
    // An answer without a path means the user canceled. That is a normal result, told apart by
    // `canceled`, not an error.
    if (!(*chosen)->path) {
        log::print_line("[FileSystem] Directory selection canceled");
        result["canceled"] = true;
        result["file_path"] = "";
    } else {
        std::string text = utf8_lossy(*(*chosen)->path);
        log::print_line("[FileSystem] ✅ Directory selected: " + text);
        result["canceled"] = false;
        result["file_path"] = text;
    }
    // Null in both cases, because failures have already returned through err above.
    result["error"] = nullptr;
    return result;
}

// ---- file watching ------------------------------------------------------------------------

std::shared_ptr<FileWatchState> watch_state(App& app) {
    // Creates the app's state on first use. After manage the state is looked up again instead of
    // returning the object just made: if another thread registered first, its object is the one
    // kept, and start and stop must work on the same one.
    if (auto state = app.state<FileWatchState>()) return state;
    app.manage(std::make_shared<FileWatchState>());  // keeps the first one when two race
    return app.state<FileWatchState>();
}

Expected<Json> start_file_watching(Invocation& inv) {
    CV_TRY(watch_paths, arg<std::vector<std::string>>(inv, "paths"));
    log::print_line(fmt::format("[FileSystem] Starting file watching for {} paths", watch_paths.size()));
    // The new watcher is built completely on the side, and the running one is replaced only once
    // nothing here can fail any more.
    auto created = FileWatcher::create(*inv.app);
    if (!created) return err("Failed to create file watcher: " + created.error());
    std::unique_ptr<FileWatcher> watcher = std::move(created).value();
    // Paths that do not exist are skipped and do not fail the call. With an empty list, or when
    // all paths are missing, a watcher without roots is still started and takes the place of the
    // earlier one.
    for (const auto& path : watch_paths) {
        if (!path_exists(path)) {
            log::print_line("[FileSystem] ⚠️  Path does not exist, skipping: " + path);
            continue;
        }
        // On failure the new watcher and every watch of this call are released on return;
        // a watch started earlier keeps running.
        if (auto added = watcher->add_root(path); !added)
            return err(fmt::format("Failed to watch path {}: {}", path, added.error()));
        log::print_line("[FileSystem] ✅ Watching: " + path);
    }
    watcher->start();
    // A second start replaces the running watch, so a re-issued start gives no duplicate events.
    std::unique_ptr<FileWatcher> previous = watch_state(*inv.app)->replace(std::move(watcher));
    // The old watcher is destroyed here, once the new one has taken its place and before the call
    // answers.
    previous.reset();
    return Json(true);
}

Expected<Json> stop_file_watching(Invocation& inv) {
    log::print_line("[FileSystem] Stopping file watching");
    // The state is looked up without being created: when no watch was ever started there is
    // nothing to stop, and the call succeeds all the same.
    if (auto state = inv.app->state<FileWatchState>()) {
        // Stops and joins the receive loop, which prints that watching stopped.
        state->take().reset();
    }
    return Json(true);
}

// ---- directories, configuration, version ---------------------------------------------------

Expected<Json> get_resources(Invocation& inv) {
    std::string id = app_identifier(inv);
    CV_TRY(data, paths::app_data_dir(id));
    CV_TRY(cache, paths::app_cache_dir(id));
    CV_TRY(local_data, paths::app_local_data_dir(id));
    Json report = Json::object();
    report["app_data_dir"] = utf8_lossy(data.native());
    report["cache_dir"] = utf8_lossy(cache.native());
    // This is the data folder again, the place where get_config looks for its file.
    report["config_dir"] = utf8_lossy(data.native());
    report["local_data_dir"] = utf8_lossy(local_data.native());
    report["recordings_dir"] = utf8_lossy((data / "recordings").native());
    // Must stay the same folder name that save_screenshot writes to. This handler only reports the
    // paths and creates none of these folders itself.
    report["screenshots_dir"] = utf8_lossy((data / "screenshots").native());
    return report;
}

// Used by get_config when there is no configuration file. An existing file takes its place whole,
// with no merging, so a key the file leaves out is absent from the answer. The keys are added in
// ascending order, as to_sorted_json would give them.
Json default_customer_config() {
    Json features = Json::object();
    features["meetings"] = true;
    features["screenshots"] = true;
    features["transcription"] = true;
    Json ui = Json::object();
    ui["language"] = "en";
    ui["theme"] = "light";
    Json config = Json::object();
    config["customer"] = "default";
    config["features"] = features;
    config["ui"] = ui;
    return config;
}

// The parsed value with its keys in ascending byte order (the order of nlohmann::json's map).
Json to_sorted_json(const nlohmann::json& value) {
    // Works recursively, one call per nested value. nlohmann::json keeps object members in a
    // sorted map, so walking them in turn already gives the wanted order.
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        Json out = Json::object();
        auto& members = *out.get_ptr<Json::object_t*>();
        // The keys of the source map are unique, so they can be appended without looking for
        // duplicates.
        for (const auto& [key, member] : value.items()) members.emplace_back(key, to_sorted_json(member));
        return out;
    }
    case nlohmann::json::value_t::array: {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(to_sorted_json(item));
        return out;
    }
    case nlohmann::json::value_t::string: return Json(value.get<std::string>());
    case nlohmann::json::value_t::boolean: return Json(value.get<bool>());
    case nlohmann::json::value_t::number_integer: return Json(value.get<int64_t>());
    // Kept apart from the signed case because the upper half of the range does not fit int64_t:
    // 18446744073709551615 would come out as -1.
    case nlohmann::json::value_t::number_unsigned: return Json(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Json(value.get<double>());
    // A JSON null ends up here and becomes the default Json value, which is null as well.
    default: return Json();
    }
}

// The parser's description without its exception prefix ("[json.exception.parse_error.101] ").
std::string parse_error_text(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

Expected<Json> get_config(Invocation& inv) {
    CV_TRY(data, paths::app_data_dir(app_identifier(inv)));
    std::string path = (data / "customer-config.json").native();
    // Only an absent file leads to the defaults. One that exists but cannot be read or parsed is
    // an error, so a damaged configuration is not silently replaced by default settings.
    if (!path_exists(path)) return default_customer_config();
    auto text = read_utf8_file(path);
    if (!text) return err("Failed to read config file: " + text.error());
    // Duplicate keys: the last one counts.
    auto parsed = parse_json_sorted(*text);
    if (!parsed) return err("Invalid JSON in config file: " + parse_error_text(parsed.error()));
    return to_sorted_json(*parsed);
}

Expected<Json> get_app_version(Invocation& inv) {
    log::print_line("App version requested");
    // The version is optional in the app's configuration; the literal below is returned only when
    // it is not set.
    if (const auto& version = inv.app->config().version) return Json(*version);
    log::print_line("Using fallback version");
    return Json("1.4.0");
}

// ---- links and screenshots ----------------------------------------------------------------

// Starts the first desktop launcher that can be started, detached: a session of its own, the
// standard streams on /dev/null, not waited for (it is reaped in the background).
Expected<void> open_with_launcher(const std::string& url) {
    // The URL is an argument of its own and is not pasted into a command line, so characters such
    // as & or spaces in it need no quoting.
    const std::array<std::vector<std::string>, 4> launchers{{
        {"xdg-open", url},
        {"gio", "open", url},
        {"gnome-open", url},
        {"kde-open", url},
    }};
    process::SpawnOptions options;
    options.session = process::Session::New;
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    std::string last_error;
    // Success means that a launcher was started, not that it opened the URL: one that starts and
    // fails later does not lead to the next being tried. When none starts, the error is that of
    // the last one, kde-open.
    for (const auto& argv : launchers) {
        auto child = process::Child::spawn(argv, options);
        if (child) return {};
        last_error = child.error();
    }
    return err(std::move(last_error));
}

Expected<Json> open_external_url(Invocation& inv) {
    CV_TRY(url, arg<std::string>(inv, "url"));
    log::print_line("Main process: Received request to open URL: " + url);
    if (url.empty()) return err("Invalid URL provided");
    auto parsed = url::parse(url);
    if (!parsed) return err("Invalid URL: " + parsed.error());
    // Desktop launchers pass other schemes, such as file or mailto, to whatever application is
    // registered for them, so only web addresses go further.
    if (parsed->scheme != "http" && parsed->scheme != "https") return err("URL must use http or https protocol");
    // The launcher gets the address written back from the parsed form, not the caller's text, so
    // what was checked above is what gets opened.
    std::string normalized = parsed->serialize();
    if (auto opened = open_with_launcher(normalized); !opened) return err("Failed to open URL: " + opened.error());
    log::print_line("Successfully opened URL: " + normalized);
    return Json(true);
}

Expected<Json> save_screenshot(Invocation& inv) {
    CV_TRY(image, arg<Bytes>(inv, "imageData"));
    CV_TRY(data, paths::app_data_dir(app_identifier(inv)));
    std::string folder = (data / "screenshots").native();
    if (auto made = create_dir_all(folder); !made)
        return err("Failed to create screenshots directory: " + made.error());
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The count goes into the file name, with fractions cut off: a time 1.5009 seconds after the
    // epoch gives screenshot_1500.png.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    std::string file = folder + "/" + fmt::format("screenshot_{}.png", ms);
    // The view only borrows the image's bytes, so `image` has to stay alive until the write is
    // done.
    std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    if (auto written = write_whole_file(file, bytes, 0666); !written)
        return err("Failed to save screenshot: " + written.error());
    log::print_line("Screenshot saved to: " + utf8_lossy(file));
    return Json(true);
}

Expected<Json> compress_screenshot(Invocation& inv) {
    CV_TRY(image, arg<Bytes>(inv, "imageData"));
    // The image itself is not altered. Base64 turns every 3 bytes into 4 characters, so 3000 bytes
    // give a text of 4000.
    std::string encoded = base64_encode(image);
    log::print_line(fmt::format("Screenshot compressed to base64, size: {} characters", encoded.size()));
    return Json(std::move(encoded));
}

// A handler becomes reachable through file_system_commands only by its entry here, and the string
// is its public name. Entries that name no pool take CommandEntry's default; select_directory
// names one because it waits for the user.
constexpr std::array kCommands{
    CommandEntry{"read_secure_file", &read_secure_file},
    CommandEntry{"write_secure_file", &write_secure_file},
    CommandEntry{"get_app_data_dir", &get_app_data_dir},
    CommandEntry{"ensure_directory", &ensure_directory},
    CommandEntry{"get_file_tree", &get_file_tree},
    CommandEntry{"read_file", &read_file},
    CommandEntry{"write_file", &write_file},
    CommandEntry{"file_exists", &file_exists},
    CommandEntry{"select_directory", &select_directory, Pool::Blocking},
    CommandEntry{"save_screenshot", &save_screenshot},
    CommandEntry{"compress_screenshot", &compress_screenshot},
    CommandEntry{"open_external_url", &open_external_url},
    CommandEntry{"get_app_version", &get_app_version},
    CommandEntry{"get_config", &get_config},
    CommandEntry{"get_resources", &get_resources},
    CommandEntry{"start_file_watching", &start_file_watching},
    CommandEntry{"stop_file_watching", &stop_file_watching},
    CommandEntry{"get_file_info", &get_file_info},
    CommandEntry{"copy_file", &copy_file},
    CommandEntry{"delete_file", &delete_file},
};

}  // namespace

// The span refers to the table above, which has static storage, so callers may keep it for as long
// as the program runs.
std::span<const CommandEntry> file_system_commands() { return kCommands; }

}  // namespace corvanta
