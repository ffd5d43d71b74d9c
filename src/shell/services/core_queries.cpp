/*
 * Answers the page's questions about the application and about file system paths. `install`
 * registers two groups of handlers, "app" and "path", which run on the caller's thread because
 * they are short. The app handlers read the configuration through the invocation, while most path
 * handlers work on the text of their arguments alone. `resolve_directory` is the link to
 * `base_directory`, which turns a numeric code into a folder. Failures travel back as `Expected`
 * errors rather than exceptions.
 */
#include "shell/services/core_queries.hpp"

#include <unistd.h>

#include <cstdlib>

#include "shell/core/args.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"

namespace corvanta::core_queries {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnknownPath = "unknown path";

Expected<fs::path> with_home(std::string_view rel) {
    auto home = paths::home_dir();
    if (!home) return err(std::string(kUnknownPath));
    return *home / rel;
}

// The variable wins when `env_absolute_path` yields a value; otherwise the fallback is placed
// under the home directory. With home "/home/u" and XDG_BIN_HOME unset, code 19 gives
// "/home/u/.local/bin".
Expected<fs::path> xdg_or(const char* var, std::string_view fallback) {
    if (auto v = env_absolute_path(var)) return *v;
    return with_home(fallback);
}

Expected<fs::path> user_dir_or_unknown(std::string_view name) {
    auto dir = paths::user_dir(name);
    if (!dir) return err(std::string(kUnknownPath));
    return dir;
}

// The link names the running binary, so the result does not depend on how the program was started.
// If it cannot be read, the current directory stands in; the error code overloads keep either
// failure from throwing.
fs::path executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path(ec) : exe.parent_path();
}

std::string text(const fs::path& p) { return p.string(); }

// Needs `inv.app` to be set, as do the other handlers that read the configuration. A missing
// version is answered as an empty string, not as an error.
Expected<Json> app_version(Invocation& inv) { return Json(inv.app->config().version.value_or("")); }

void install_app(ipc::PlatformCommands& commands) {
    commands.register_body("app", "version", Pool::Caller, app_version);
    commands.register_body("app", "name", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        return Json(inv.app->config().product_name);
    });
    commands.register_body("app", "identifier", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        return Json(inv.app->config().identifier);
    });
    commands.register_body("app", "bundle_type", Pool::Caller, [](Invocation&) -> Expected<Json> { return Json(); });
    commands.register_body("app", "orvex_version", Pool::Caller, [](Invocation&) -> Expected<Json> {
        return Json(std::string(kShellVersion));
    });
    commands.register_body("app", "supports_multiple_windows", Pool::Caller, [](Invocation&) -> Expected<Json> {
        return Json(true);
    });
    // This desktop has no application events (such as being brought to the front) to report:
    // the listeners are accepted and never called.
    for (std::string_view name : {"register_listener", "remove_listener"}) {
        commands.register_body("app", name, Pool::Caller, [](Invocation&) -> Expected<Json> { return Json(); });
    }
}

void install_path(ipc::PlatformCommands& commands) {
    commands.register_body("path", "basename", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(path, arg<std::string>(inv, "path"));
        CV_TRY(ext, opt_arg<std::string>(inv, "ext"));
        std::string name = fs::path(path).filename().string();
        // A trailing slash leaves an empty filename, so the last component comes from the parent:
        // "/a/b/" gives "b". The root has no name even then and ends in the error.
        if (name.empty()) name = fs::path(path).parent_path().filename().string();
        if (name.empty()) return err("Couldn't get the basename");
        if (ext) {
            // The extension may come with or without its dot: "txt" and ".txt" both turn
            // "notes.txt" into "notes".
            std::string suffix = ext->starts_with(".") ? *ext : "." + *ext;
            // The strict comparison keeps a name that is nothing but the suffix: ".txt" with "txt"
            // stays ".txt" instead of becoming empty.
            if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
        }
        return Json(name);
    });
    commands.register_body("path", "dirname", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(path, arg<std::string>(inv, "path"));
        fs::path p(path);
        // For "/a/b/" the first parent step removes just the trailing slash, so a second is needed
        // to reach "/a", the same answer as for "/a/b". A bare "file" has an empty parent and is
        // refused.
        if (p.has_filename()) p = p.parent_path();
        else p = p.parent_path().parent_path();
        if (p.empty()) return err("Couldn't get the parent directory");
        return Json(text(p));
    });
    commands.register_body("path", "extname", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(path, arg<std::string>(inv, "path"));
        // Only the last extension counts: "a.tar.gz" gives "gz". A leading dot does not start one,
        // so ".bashrc" is an error.
        std::string ext = fs::path(path).extension().string();
        if (ext.empty()) return err("Couldn't get the extension of the file");
        return Json(ext.substr(1));
    });
    commands.register_body("path", "is_absolute", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(path, arg<std::string>(inv, "path"));
        return Json(fs::path(path).is_absolute());
    });
    commands.register_body("path", "join", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(parts, arg<std::vector<std::string>>(inv, "paths"));
        fs::path p;
        // Appending an absolute part discards what came before it: "/a" and "/b" give "/b", not
        // "/a/b".
        for (const auto& part : parts) p /= part;
        return Json(text(p.lexically_normal()));
    });
    commands.register_body("path", "normalize", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(path, arg<std::string>(inv, "path"));
        // Works on the text without touching the disk, so symbolic links are not followed and the
        // path need not exist: "/a/./b/../c" gives "/a/c".
        return Json(text(fs::path(path).lexically_normal()));
    });
    commands.register_body("path", "resolve", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(parts, arg<std::vector<std::string>>(inv, "paths"));
        std::error_code ec;
        // Starting from the current directory makes relative parts absolute: in "/w", the parts
        // "a" and "../b" give "/w/b". If that directory cannot be read, the start is empty and the
        // result may stay relative.
        fs::path p = fs::current_path(ec);
        for (const auto& part : parts) p /= part;
        return Json(text(p.lexically_normal()));
    });
    commands.register_body("path", "resolve_directory", Pool::Caller, [](Invocation& inv) -> Expected<Json> {
        CV_TRY(directory, arg<uint16_t>(inv, "directory"));
        CV_TRY(rel, opt_arg<std::string>(inv, "path"));
        CV_TRY(base, base_directory(directory, inv.app->config().identifier));
        if (rel && !rel->empty()) {
            fs::path r(*rel);
            // Appending an absolute path would replace the base altogether, so it is refused
            // first. A relative one is added below: code 20 with "x.ttf" gives "fonts/x.ttf" under
            // the data directory.
            if (r.is_absolute()) return err("the path must be relative: " + *rel);
            base /= r;
        }
        return Json(text(base.lexically_normal()));
    });
}

}  // namespace

// The codes arrive from the page as the `directory` argument, so renumbering a case would silently
// send existing calls to another folder. Codes 4 and 5 share one folder here.
Expected<fs::path> base_directory(int directory, std::string_view identifier) {
    switch (directory) {
        case 1: return user_dir_or_unknown("MUSIC");
        case 2: return paths::cache_home();
        case 3: return paths::config_home();
        case 4: return paths::data_home();
        case 5: return paths::data_home();
        case 6: return user_dir_or_unknown("DOCUMENTS");
        case 7: return user_dir_or_unknown("DOWNLOAD");
        case 8: return user_dir_or_unknown("PICTURES");
        case 9: return user_dir_or_unknown("PUBLICSHARE");
        case 10: return user_dir_or_unknown("VIDEOS");
        case 11: return executable_dir();
        case 12: return paths::temp_dir();
        case 13: return paths::app_config_dir(identifier);
        case 14: return paths::app_data_dir(identifier);
        case 15: return paths::app_local_data_dir(identifier);
        case 16: return paths::app_cache_dir(identifier);
        case 17: return paths::app_log_dir(identifier);
        case 18: return user_dir_or_unknown("DESKTOP");
        case 19: return xdg_or("XDG_BIN_HOME", ".local/bin");
        // The braces are required: `data` is initialised inside this case, and later labels may
        // not jump past it within the same scope.
        case 20: {
            CV_TRY(data, paths::data_home());
            return data / "fonts";
        }
        case 21: {
            auto home = paths::home_dir();
            if (!home) return err(std::string(kUnknownPath));
            return home;
        }
        case 22: {
            // Unlike code 19 there is no fallback under the home directory, so an unset variable
            // is an error.
            if (auto v = env_absolute_path("XDG_RUNTIME_DIR")) return *v;
            return err(std::string(kUnknownPath));
        }
        case 23: return user_dir_or_unknown("TEMPLATES");
        // Zero and codes above 24 end here too; 99 gives "unknown base directory 99".
        default: return err("unknown base directory " + std::to_string(directory));
    }
}

// Until this has run on the table the router uses, calls to these names are rejected as not found.
void install(ipc::PlatformCommands& commands) {
    install_app(commands);
    install_path(commands);
}

}  // namespace corvanta::core_queries
