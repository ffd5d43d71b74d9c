/*
 * Expands static tables of command names into one manifest per platform service.
 * build_permission_catalogue walks kServices, copies each default list into a default set, turns
 * each command into an allow and a deny permission, and then runs an extra step for the dialog,
 * opener and fs services. The fs step has to follow the command loop, because it edits permissions
 * that the loop has just created. Small helpers copy the table text into owned strings, so the
 * finished catalogue holds no views into the tables. Default lists are copied without a lookup, so
 * their spelling must match the generated ids.
 */
#include "config/catalogue.hpp"

#include <array>
#include <span>

namespace corvanta {

namespace {

using Names = std::span<const std::string_view>;

// ---- data: per service, the commands that have an allow/deny pair and the default set ----

constexpr std::string_view kClipboardCommands[] = {"clear", "read_image", "read_text",
                                                   "write_html", "write_image", "write_text"};

// The core service has no commands of its own; its default set points at the default set of each
// core:* service in kServices. The members are full identifiers because a bare "default" would not
// say which service is meant: "core:path:default" splits into "core:path" and "default". A new
// core:* service stays out of this set until it is added here.
constexpr std::string_view kCoreDefaults[] = {
    "core:path:default",    "core:event:default", "core:window:default",
    "core:webview:default", "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default", "core:tray:default"};

// Commands keep their underscores because this text goes unchanged into allowed_commands and
// denied_commands; only the ids derived from it take hyphens. These 15 commands yield 30
// permissions.
constexpr std::string_view kAppCommands[] = {
    "app_hide",         "app_show",          "bundle_type",       "default_window_icon",
    "fetch_data_store_identifiers", "identifier", "name",         "orvex_version",
    "register_listener", "remove_data_store", "remove_listener",  "set_app_theme",
    "set_dock_visibility", "supports_multiple_windows", "version"};
// Default lists hold permission ids, not commands, so each entry must be spelled as
// allow_permission_id would spell it: orvex_version becomes allow-orvex-version. Eight of the 15
// commands are in the set; app_hide, set_app_theme, remove_data_store and four others are not.
constexpr std::string_view kAppDefaults[] = {
    "allow-version",       "allow-name",              "allow-orvex-version",
    "allow-identifier",    "allow-bundle-type",       "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows"};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
// Covers all four event commands. A command added to the table above gets its allow and deny
// permissions by itself, but joins the default set only through an entry here.
constexpr std::string_view kEventDefaults[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefaults[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                               "allow-size"};

constexpr std::string_view kMenuCommands[] = {
    "append",          "create_default",  "get",             "insert",
    "is_checked",      "is_enabled",      "items",           "new",
    "popup",           "prepend",         "remove",          "remove_at",
    "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text",        "text"};
// Holds an allow id for each of the 22 menu commands, in a different order from the command table.
// This order is kept as the member order of the default set, while the permissions themselves are
// sorted by id.
constexpr std::string_view kMenuDefaults[] = {
    "allow-new",        "allow-append",        "allow-prepend",          "allow-insert",
    "allow-remove",     "allow-remove-at",     "allow-items",            "allow-get",
    "allow-popup",      "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
    "allow-text",       "allow-set-text",      "allow-is-enabled",       "allow-set-enabled",
    "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked", "allow-set-checked",   "allow-set-icon"};

constexpr std::string_view kPathCommands[] = {"basename", "dirname",   "extname", "is_absolute",
                                              "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kPathDefaults[] = {"allow-resolve-directory", "allow-resolve", "allow-normalize",
                                              "allow-join",   "allow-dirname", "allow-extname",
                                              "allow-basename", "allow-is-absolute"};

constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefaults[] = {"allow-close"};

constexpr std::string_view kTrayCommands[] = {
    "get_by_id",   "new",      "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu",    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
    "set_visible"};
// All 12 tray commands are in the default set.
constexpr std::string_view kTrayDefaults[] = {
    "allow-new",           "allow-get-by-id",  "allow-remove-by-id",     "allow-set-icon",
    "allow-set-menu",      "allow-set-tooltip", "allow-set-title",       "allow-set-visible",
    "allow-set-temp-dir-path", "allow-set-icon-as-template", "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click"};

constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data", "create_webview",      "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print",              "reparent",              "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom",        "webview_close",       "webview_hide",          "webview_position",
    "webview_show",            "webview_size"};
// Three queries and the devtools toggle. The commands that create, close, resize or move a webview
// are not in the default set.
constexpr std::string_view kWebviewDefaults[] = {"allow-get-all-webviews", "allow-webview-position",
                                                 "allow-webview-size", "allow-internal-toggle-devtools"};

// A name such as close or set_icon can occur in several services without a clash, because each
// service has its own permission map.
constexpr std::string_view kWindowCommands[] = {
    "activity_name",        "available_monitors",   "center",              "close",
    "create",               "current_monitor",      "cursor_position",     "destroy",
    "get_all_windows",      "hide",                 "inner_position",      "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable",         "is_decorated",
    "is_enabled",           "is_focused",           "is_fullscreen",       "is_maximizable",
    "is_maximized",         "is_minimizable",       "is_minimized",        "is_resizable",
    "is_visible",           "maximize",             "minimize",            "monitor_from_point",
    "outer_position",       "outer_size",           "primary_monitor",     "request_user_attention",
    "scale_factor",         "scene_identifier",     "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count",      "set_badge_label",     "set_closable",
    "set_content_protected", "set_cursor_grab",     "set_cursor_icon",     "set_cursor_position",
    "set_cursor_visible",   "set_decorations",      "set_effects",         "set_enabled",
    "set_focus",            "set_focusable",        "set_fullscreen",      "set_icon",
    "set_ignore_cursor_events", "set_max_size",     "set_maximizable",     "set_min_size",
    "set_minimizable",      "set_overlay_icon",     "set_position",        "set_progress_bar",
    "set_resizable",        "set_shadow",           "set_simple_fullscreen", "set_size",
    "set_size_constraints", "set_skip_taskbar",     "set_theme",           "set_title",
    "set_title_bar_style",  "set_visible_on_all_workspaces", "show",       "start_dragging",
    "start_resize_dragging", "theme",               "title",               "toggle_maximize",
    "unmaximize",           "unminimize"};
// Lists queries plus one command that changes state, internal_toggle_maximize. The similarly named
// toggle_maximize is absent, as are the setters and the commands that create, close or destroy
// windows.
constexpr std::string_view kWindowDefaults[] = {
    "allow-get-all-windows",  "allow-scale-factor",    "allow-inner-position",  "allow-outer-position",
    "allow-inner-size",       "allow-outer-size",      "allow-is-fullscreen",   "allow-is-minimized",
    "allow-is-maximized",     "allow-is-focused",      "allow-is-decorated",    "allow-is-resizable",
    "allow-is-maximizable",   "allow-is-minimizable",  "allow-is-closable",     "allow-is-visible",
    "allow-is-enabled",       "allow-title",           "allow-current-monitor", "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name",   "allow-scene-identifier",
    "allow-internal-toggle-maximize"};

constexpr std::string_view kDeepLinkCommands[] = {"get_current", "is_registered", "register", "unregister"};
constexpr std::string_view kDeepLinkDefaults[] = {"allow-get-current"};

constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};
// The ask and confirm aliases from add_dialog_aliases are not listed, but allow-message already
// allows the command behind both of them.
constexpr std::string_view kDialogDefaults[] = {"allow-message", "allow-save", "allow-open"};

constexpr std::string_view kFsCommands[] = {
    "copy_file", "create",   "exists",   "fstat",     "ftruncate", "lstat",     "mkdir",
    "open",      "read",     "read_dir", "read_file", "read_text_file", "read_text_file_lines",
    "read_text_file_lines_next", "remove", "rename",  "seek",      "size",
    "start_accessing_security_scoped_resource", "stat", "stop_accessing_security_scoped_resource",
    "truncate",  "unwatch",  "watch",    "write",     "write_file", "write_text_file"};
// None of these comes from the command loop. The first two are multi-command permissions and
// deny-default is a permission set, all created in add_fs_rules, so a rename there has to be
// repeated here.
constexpr std::string_view kFsDefaults[] = {"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                            "deny-default"};

// There is no matching default list: the empty braces in this service's kServices row give it a
// default set that exists but has no members, as for clipboard-manager.
constexpr std::string_view kGlobalShortcutCommands[] = {"is_registered", "register", "register_all", "unregister",
                                                        "unregister_all"};

constexpr std::string_view kHttpCommands[] = {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body",
                                              "fetch_send"};
constexpr std::string_view kHttpDefaults[] = {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send",
                                              "allow-fetch-read-body", "allow-fetch-cancel-body"};

constexpr std::string_view kLogCommands[] = {"log"};
constexpr std::string_view kLogDefaults[] = {"allow-log"};

constexpr std::string_view kNotificationCommands[] = {
    "batch",         "cancel",        "check_permissions",    "create_channel", "delete_channel",
    "get_active",    "get_pending",   "is_permission_granted", "list_channels", "notify",
    "permission_state", "register_action_types", "register_listener", "remove_active",
    "request_permission", "show"};
// Covers all 16 notification commands, the channel and listener ones included.
constexpr std::string_view kNotificationDefaults[] = {
    "allow-is-permission-granted", "allow-request-permission", "allow-notify",
    "allow-register-action-types", "allow-register-listener",  "allow-cancel",
    "allow-get-pending",           "allow-remove-active",      "allow-get-active",
    "allow-check-permissions",     "allow-show",               "allow-batch",
    "allow-list-channels",         "allow-delete-channel",     "allow-create-channel",
    "allow-permission-state"};

constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
// allow-default-urls matches no command in the table above; it carries scope entries and is
// created by add_opener_default_urls. open_path is the one opener command absent from the default
// set.
constexpr std::string_view kOpenerDefaults[] = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
constexpr std::string_view kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

constexpr std::string_view kOsCommands[] = {"arch",   "exe_extension", "family",   "hostname",
                                            "locale", "os_type",       "platform", "version"};
// Every os command except hostname.
constexpr std::string_view kOsDefaults[] = {"allow-arch",    "allow-exe-extension", "allow-family", "allow-locale",
                                            "allow-os-type", "allow-platform",      "allow-version"};

constexpr std::string_view kProcessCommands[] = {"exit", "restart"};
constexpr std::string_view kProcessDefaults[] = {"allow-exit", "allow-restart"};

constexpr std::string_view kShellCommands[] = {"execute", "kill", "open", "spawn", "stdin_write"};
// Only open is in the default set; execute, spawn, kill and stdin_write are left out.
constexpr std::string_view kShellDefaults[] = {"allow-open"};

constexpr std::string_view kStoreCommands[] = {"clear", "delete", "entries", "get",   "get_store", "has",  "keys",
                                               "length", "load",  "reload",  "reset", "save",      "set",  "values"};
// Covers all 14 store commands, both the readers and those that change or save data.
constexpr std::string_view kStoreDefaults[] = {
    "allow-load",  "allow-get-store", "allow-set",    "allow-get",    "allow-has",    "allow-delete",
    "allow-clear", "allow-reset",     "allow-keys",   "allow-values", "allow-entries", "allow-length",
    "allow-reload", "allow-save"};

// One row of the build table. It owns nothing: the views refer to the constant arrays above, which
// live for the whole program, so a row must not be pointed at temporary data.
struct ServiceData {
    // Becomes the catalogue key. build_permission_catalogue also compares it with "dialog",
    // "opener" and "fs" to choose the extra step, so renaming one of those keys would silently
    // skip that step.
    std::string_view key;
    // Raw command names, each expanded into an allow and a deny permission; empty for core.
    Names commands;
    // Ready-made identifiers for the default set, copied as they are.
    Names defaults;
};

// Keys must be unique, because the catalogue's emplace keeps the first manifest for a key and
// drops a later one. Row order does not affect the result, since the map sorts by key.
const ServiceData kServices[] = {
    {"clipboard-manager", kClipboardCommands, {}},
    {"core", {}, kCoreDefaults},
    {"core:app", kAppCommands, kAppDefaults},
    {"core:event", kEventCommands, kEventDefaults},
    {"core:image", kImageCommands, kImageDefaults},
    {"core:menu", kMenuCommands, kMenuDefaults},
    {"core:path", kPathCommands, kPathDefaults},
    {"core:resources", kResourcesCommands, kResourcesDefaults},
    {"core:tray", kTrayCommands, kTrayDefaults},
    {"core:webview", kWebviewCommands, kWebviewDefaults},
    {"core:window", kWindowCommands, kWindowDefaults},
    {"deep-link", kDeepLinkCommands, kDeepLinkDefaults},
    {"dialog", kDialogCommands, kDialogDefaults},
    {"fs", kFsCommands, kFsDefaults},
    {"global-shortcut", kGlobalShortcutCommands, {}},
    {"http", kHttpCommands, kHttpDefaults},
    {"log", kLogCommands, kLogDefaults},
    {"notification", kNotificationCommands, kNotificationDefaults},
    {"opener", kOpenerCommands, kOpenerDefaults},
    {"os", kOsCommands, kOsDefaults},
    {"process", kProcessCommands, kProcessDefaults},
    {"shell", kShellCommands, kShellDefaults},
    {"store", kStoreCommands, kStoreDefaults},
};

// ---- fs: the multi-command permissions, the directory scopes and the directory sets ----

constexpr std::string_view kFsReadAll[] = {"read_dir", "read_file", "read", "open", "read_text_file",
                                           "read_text_file_lines", "read_text_file_lines_next", "seek",
                                           "stat", "lstat", "fstat", "exists", "watch", "unwatch"};
// The same commands as kFsReadMeta without size.
constexpr std::string_view kFsReadDirs[] = {"read_dir", "stat", "lstat", "fstat", "exists"};
// kFsReadAll without read_dir, watch and unwatch, so it covers file contents and metadata but
// neither listing nor watching a directory.
constexpr std::string_view kFsReadFiles[] = {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                             "read_text_file_lines_next", "seek", "stat", "lstat", "fstat",
                                             "exists"};
// Includes size, which kFsReadAll does not list. The read-meta permission therefore allows one
// command that read-all does not.
constexpr std::string_view kFsReadMeta[] = {"read_dir", "stat", "lstat", "fstat", "exists", "size"};
// mkdir has to stay first: write-files is built from this list by dropping the first element, so a
// reorder would change which command that permission lacks.
constexpr std::string_view kFsWriteAll[] = {"mkdir", "create", "copy_file", "remove", "rename",
                                            "truncate", "ftruncate", "write", "write_file", "write_text_file"};
// The stored lists of these two end in the name of a scope permission, kept as stored.
constexpr std::string_view kFsCreateAppDirs[] = {"mkdir", "scope-app-index"};
// The last entry is not an fs command, yet it ends up in allowed_commands together with the real
// ones, because the whole list is passed to allowing().
constexpr std::string_view kFsReadAppDirs[] = {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                               "read_text_file_lines_next", "exists", "scope-app-recursive"};

// Each variable yields its own three scope permissions and six sets. The names must start with one
// marker character, which lower_dir_name removes to form the id part.
constexpr std::string_view kFsDirVariables[] = {
    "$APPCACHE", "$APPCONFIG", "$APPDATA",  "$APPLOCALDATA", "$APPLOG",  "$AUDIO",   "$CACHE",    "$CONFIG",
    "$DATA",     "$DESKTOP",   "$DOCUMENT", "$DOWNLOAD",     "$EXE",     "$FONT",    "$HOME",     "$LOCALDATA",
    "$LOG",      "$PICTURE",   "$PUBLIC",   "$RESOURCE",     "$RUNTIME", "$TEMP",    "$TEMPLATE", "$VIDEO"};
// The five variables grouped under the directory name "app". Each also occurs in kFsDirVariables,
// so it gets a separate scope of its own as well.
constexpr std::string_view kFsAppVariables[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};

// Directory set suffix -> (command permission, scope permission suffix).
struct DirSetRule {
    // Appended to "allow-" and the directory name to form the id of the set.
    std::string_view suffix;
    // Id of a multi-command permission that add_fs_rules creates.
    std::string_view command_permission;
    // Appended to "scope-" and the directory name; empty selects the plain scope, which covers the
    // directory and its direct children.
    std::string_view scope_suffix;
};
// For the directory "home", the rule "-meta-recursive" gives the set allow-home-meta-recursive
// with the members read-meta and scope-home-recursive. The suffixes differ for metadata only:
// "-meta" pairs with "-index", while "-read" and "-write" pair with the plain scope.
constexpr DirSetRule kFsDirSets[] = {
    {"-meta", "read-meta", "-index"},        {"-meta-recursive", "read-meta", "-recursive"},
    {"-read", "read-all", ""},               {"-read-recursive", "read-all", "-recursive"},
    {"-write", "write-all", ""},             {"-write-recursive", "write-all", "-recursive"},
};

// Copies the views into owned strings; an empty span gives an empty vector.
std::vector<std::string> to_strings(Names names) { return {names.begin(), names.end()}; }

// Leaves denied_commands empty and both scopes absent. An empty command list is accepted and gives
// a record that has only an id.
PermissionRecord allowing(std::string id, std::vector<std::string> commands) {
    PermissionRecord p;
    p.identifier = std::move(id);
    p.allowed_commands = std::move(commands);
    return p;
}

// Mirror of allowing(): the commands go into the deny list and the allow list stays empty.
PermissionRecord denying(std::string id, std::vector<std::string> commands) {
    PermissionRecord p;
    p.identifier = std::move(id);
    p.denied_commands = std::move(commands);
    return p;
}

// Builds a permission that carries scope entries and no commands, so it has an effect only in
// combination with permissions that name commands. scope_allow is always present in the result,
// even for an empty pattern list, whereas allowing() and denying() leave it absent.
PermissionRecord scope_of(std::string id, std::string_view key, const std::vector<std::string>& patterns) {
    PermissionRecord p;
    p.identifier = std::move(id);
    std::vector<ScopeValue> entries;
    entries.reserve(patterns.size());
    // The nested braces make nlohmann::json build an object with one member, not an array: the key
    // "path" and the pattern "$HOME" give {"path":"$HOME"}.
    for (const auto& pattern : patterns) entries.push_back(ScopeValue{{std::string(key), pattern}});
    p.scope_allow = std::move(entries);
    return p;
}

// Stores a record under its own identifier, so key and identifier agree. The id is copied before
// the record is moved away. A second record with the same id replaces the first.
void add(ServiceManifest& m, PermissionRecord p) {
    std::string id = p.identifier;
    m.permissions.insert_or_assign(std::move(id), std::move(p));
}

// The id is used twice, copied into the record and then moved into the key, so the move has to
// come last. As in add(), a repeated id overwrites.
void add_set(ServiceManifest& m, std::string id, std::vector<std::string> members) {
    PermissionSetRecord s{id, "", std::move(members)};
    m.permission_sets.insert_or_assign(std::move(id), std::move(s));
}

// "$APPCACHE" becomes "appcache". The input needs at least one character, since substr(1) throws
// on an empty view.
std::string lower_dir_name(std::string_view variable) {
    std::string out;
    // The range test converts only A to Z and does not depend on the locale, so the ids are the
    // same on every machine.
    for (char c : variable.substr(1)) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// ask and confirm have no entry in kDialogCommands; their permissions name the message command
// instead. Denying either alias therefore denies message itself, and with it the other alias.
void add_dialog_aliases(ServiceManifest& m) {
    for (std::string_view alias : {"ask", "confirm"}) {
        add(m, allowing("allow-" + std::string(alias), {"message"}));
        add(m, denying("deny-" + std::string(alias), {"message"}));
    }
}

// Produces one permission with four scope entries, each an object with a url member. It names no
// command, which is why the default set lists allow-open-url beside it.
void add_opener_default_urls(ServiceManifest& m) {
    add(m, scope_of("allow-default-urls", "url", to_strings(kOpenerDefaultUrls)));
}

// Needs the fs command pairs to be in the manifest already: at() throws std::out_of_range when an
// id is missing. It then adds the multi-command permissions, the scopes for 25 directory names and
// the sets that combine the two.
void add_fs_rules(ServiceManifest& m) {
    // Two command permissions allow more than their own command.
    m.permissions.at("allow-read-text-file-lines").allowed_commands = {"read_text_file_lines",
                                                                       "read_text_file_lines_next"};
    // The assignment replaces the generated one-command list, so the command itself has to be
    // repeated. The matching deny permission is untouched and still denies write_file alone.
    m.permissions.at("allow-write-file").allowed_commands = {"write_file", "open", "write"};

    add(m, allowing("read-all", to_strings(kFsReadAll)));
    add(m, allowing("read-dirs", to_strings(kFsReadDirs)));
    add(m, allowing("read-files", to_strings(kFsReadFiles)));
    add(m, allowing("read-meta", to_strings(kFsReadMeta)));
    add(m, allowing("write-all", to_strings(kFsWriteAll)));
    // Skips mkdir, the first of the ten names, and keeps the other nine.
    add(m, allowing("write-files", to_strings(Names(kFsWriteAll).subspan(1))));
    add(m, allowing("create-app-specific-dirs", to_strings(kFsCreateAppDirs)));
    add(m, allowing("read-app-specific-dirs-recursive", to_strings(kFsReadAppDirs)));
    // These ids get records without commands or scope entries, so that they exist in the map. The
    // last two are the members of the deny-default set added at the end.
    for (std::string_view empty : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"})
        add(m, allowing(std::string(empty), {}));

    // Adds three scope permissions and six sets for one directory name. Several variables can
    // share a name: "app" passes five, which gives ten plain, five index and ten recursive
    // entries.
    auto scopes = [&](const std::string& dir, Names variables) {
        std::vector<std::string> plain, index, recursive;
        for (std::string_view v : variables) {
            std::string var(v);
            plain.insert(plain.end(), {var, var + "/*"});
            index.push_back(var);
            recursive.insert(recursive.end(), {var, var + "/**"});
        }
        add(m, scope_of("scope-" + dir, "path", plain));
        add(m, scope_of("scope-" + dir + "-index", "path", index));
        add(m, scope_of("scope-" + dir + "-recursive", "path", recursive));
        // The scope ids built here must match the three added just above, since a set stores its
        // members as plain text.
        for (const auto& rule : kFsDirSets)
            add_set(m, "allow-" + dir + std::string(rule.suffix),
                    {std::string(rule.command_permission), "scope-" + dir + std::string(rule.scope_suffix)});
    };
    scopes("app", kFsAppVariables);
    // The span covers the loop variable for the length of one call. That is enough because the
    // lambda copies each name into strings and keeps no view.
    for (std::string_view v : kFsDirVariables) scopes(lower_dir_name(v), Names(&v, 1));

    add_set(m, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
}

}  // namespace

// The result is also the map key for the permission, so changing this mapping changes the ids that
// the default tables above must match. An empty command gives just the prefix.
std::string allow_permission_id(std::string_view command) {
    std::string id = "allow-";
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

// Uses the same character mapping as allow_permission_id; the two have to stay in step so that a
// command's pair differs only in the prefix.
std::string deny_permission_id(std::string_view command) {
    std::string id = "deny-";
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

// Both results are views into the argument, so the caller must keep that text alive while using
// them.
std::pair<std::string_view, std::string_view> split_full_identifier(std::string_view full) {
    auto colon = full.rfind(':');
    // Without a colon the service part is empty and the whole text is the identifier: "allow-open"
    // gives "" and "allow-open". Searching from the end matters because service keys can contain a
    // colon themselves.
    if (colon == std::string_view::npos) return {std::string_view{}, full};
    return {full.substr(0, colon), full.substr(colon + 1)};
}

PermissionCatalogue build_permission_catalogue() {
    PermissionCatalogue catalogue;
    for (const auto& service : kServices) {
        ServiceManifest m;
        // Set for every service, also when the list is empty, so default_set is always present in
        // a built manifest.
        m.default_set = PermissionSetRecord{"default", "", to_strings(service.defaults)};
        for (std::string_view command : service.commands) {
            add(m, allowing(allow_permission_id(command), {std::string(command)}));
            add(m, denying(deny_permission_id(command), {std::string(command)}));
        }
        // These steps follow the command loop so that they can replace or extend what it
        // generated.
        if (service.key == "dialog") add_dialog_aliases(m);
        if (service.key == "opener") add_opener_default_urls(m);
        if (service.key == "fs") add_fs_rules(m);
        catalogue.emplace(std::string(service.key), std::move(m));
    }
    return catalogue;
}

}  // namespace corvanta
