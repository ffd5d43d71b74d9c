/*
 * Turns the fixed command lists below into a lookup table from command key to grant entries, and
 * answers from it whether a given window and origin may run a command or open a URL. Building runs
 * first and ends in a `PermissionTables` that is const from then on. For each call, the origin is
 * classified, the command key is looked up, and the entries that fit are returned as pointers into
 * the grant. The URL check then takes those same entries, adds the scope of the opener service,
 * and matches deny patterns before allow patterns. Whatever is not listed gets no entry and is
 * refused.
 */
#include "config/permissions.hpp"

#include <span>

#include "config/context.hpp"
#include "util/url.hpp"

namespace corvanta {

namespace {

using Names = std::span<const std::string_view>;

// ---- the granted platform commands, by the service name used in command keys ----

constexpr std::string_view kApp[] = {"bundle_type",       "identifier",      "name",
                                     "orvex_version",     "register_listener", "remove_listener",
                                     "supports_multiple_windows", "version"};
constexpr std::string_view kDeepLink[] = {"get_current"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kGlobalShortcut[] = {"is_registered", "register", "unregister"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {
    "append",          "create_default",  "get",             "insert",
    "is_checked",      "is_enabled",      "items",           "new",
    "popup",           "prepend",         "remove",          "remove_at",
    "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text",        "text"};
constexpr std::string_view kNotification[] = {
    "batch",         "cancel",        "check_permissions",    "create_channel", "delete_channel",
    "get_active",    "get_pending",   "is_permission_granted", "list_channels", "notify",
    "permission_state", "register_action_types", "register_listener", "remove_active",
    "request_permission", "show"};
constexpr std::string_view kOpener[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kShell[] = {"kill", "spawn"};
constexpr std::string_view kTray[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu",  "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                         "webview_size"};
constexpr std::string_view kWindow[] = {
    "activity_name",    "available_monitors", "current_monitor",  "cursor_position",
    "get_all_windows",  "inner_position",     "inner_size",       "internal_toggle_maximize",
    "is_always_on_top", "is_closable",        "is_decorated",     "is_enabled",
    "is_focused",       "is_fullscreen",      "is_maximizable",   "is_maximized",
    "is_minimizable",   "is_minimized",       "is_resizable",     "is_visible",
    "monitor_from_point", "outer_position",   "outer_size",       "primary_monitor",
    "scale_factor",     "scene_identifier",   "theme",            "title"};

// `commands` views one of the constant arrays above, which live as long as the program, so the
// span never dangles.
struct GrantedService {
    std::string_view service;
    Names commands;
};

// The service text becomes part of the command key, so "global-shortcut" keeps its hyphen here
// although command names use underscores. A new command array has no effect until it has a row in
// this table.
constexpr GrantedService kGranted[] = {
    {"app", kApp},           {"deep-link", kDeepLink}, {"event", kEvent},         {"global-shortcut", kGlobalShortcut},
    {"image", kImage},       {"menu", kMenu},          {"notification", kNotification}, {"opener", kOpener},
    {"path", kPath},         {"resources", kResources}, {"shell", kShell},        {"tray", kTray},
    {"webview", kWebview},   {"window", kWindow},
};

constexpr std::string_view kMainWindow = "main";

// The overlay window may listen to events (and drop its listeners), so that "insights-update"
// reaches it; nothing else.
constexpr std::string_view kOverlayWindow = "meeting-overlay";
// Full keys, not bare command names. Each must also come out of `kGranted`, because
// `build_permission_grant` adds the overlay to an existing row and does not create one.
constexpr std::string_view kOverlayGranted[] = {"plugin:event|listen", "plugin:event|unlisten"};

// Stored as the "url" members of the opener scope's allow list; a scheme without a pattern here
// cannot be opened.
constexpr std::string_view kOpenerUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The entry names a window only: it has no webview labels, no remote pattern and no scope
// reference. A built-in entry therefore admits by window label alone and brings no command scopes
// with it.
Expected<GrantEntry> local_entry_for(std::string_view window_label) {
    CV_TRY(pattern, WildcardPattern::compile(window_label));
    GrantEntry entry;
    entry.required_origin = CallerOrigin::Local;
    entry.window_labels.push_back(std::move(pattern));
    return entry;
}

// An empty list matches nothing, so an entry that leaves out one kind of label is not opened up by
// it.
bool any_matches(const std::vector<WildcardPattern>& patterns, std::string_view label) {
    for (const auto& p : patterns)
        if (p.matches(label)) return true;
    return false;
}

// The kinds must agree before a URL is considered: a local entry never admits a remote call, nor
// the reverse. A remote entry without a pattern admits nobody.
bool origin_matches(const GrantEntry& entry, const CallOrigin& origin) {
    if (entry.required_origin != origin.kind) return false;
    if (origin.kind == CallerOrigin::Local) return true;
    return entry.remote_url && entry.remote_url->matches(origin.url);
}

// Touches only A to Z, so the result does not depend on the process locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Every URL pattern of the "url" members of the scope entries.
void collect_url_patterns(const std::vector<ScopeValue>& entries, std::vector<std::string>& out) {
    for (const auto& entry : entries) {
        // Entries that are not objects, or whose "url" is not a string, add no pattern.
        if (!entry.is_object()) continue;
        auto it = entry.find("url");
        if (it != entry.end() && it->is_string()) out.push_back(it->get<std::string>());
    }
}

// Patterns are kept as text in the scope and compiled at each check. With an empty list the answer
// is false, which in the allow role means that no URL passes.
bool matches_any_url(const std::vector<std::string>& patterns, std::string_view url) {
    for (const auto& text : patterns) {
        auto pattern = WildcardPattern::compile(text);
        if (pattern && pattern->matches(url)) return true;
    }
    return false;
}

std::shared_ptr<const PermissionTables> make_tables(std::shared_ptr<const PermissionGrant> grant,
                                                    std::shared_ptr<const PermissionCatalogue> catalogue,
                                                    OriginRules origins) {
    // Filled while still mutable and returned as pointer to const, so readers on other threads see
    // it only when complete.
    auto tables = std::make_shared<PermissionTables>();
    tables->grant = std::move(grant);
    tables->catalogue = std::move(catalogue);
    tables->origins = std::move(origins);
    return tables;
}

}  // namespace

std::string acl_refusal(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string command_key(std::string_view service, std::string_view command) {
    return "plugin:" + std::string(service) + "|" + std::string(command);
}

// Two passes, and their order matters: the first creates a row for every `kGranted` command with
// an entry for the main window, the second appends the overlay's entry to rows that already exist.
// Thus "plugin:event|listen" ends with two entries and "plugin:event|emit" with one. The deny
// table and the scopes by id stay empty, and `app_commands_gated` stays false.
Expected<PermissionGrant> build_permission_grant() {
    PermissionGrant grant;
    for (const auto& service : kGranted) {
        for (std::string_view command : service.commands) {
            CV_TRY(entry, local_entry_for(kMainWindow));
            grant.allow_table[command_key(service.service, command)].push_back(std::move(entry));
        }
    }
    for (std::string_view key : kOverlayGranted) {
        CV_TRY(entry, local_entry_for(kOverlayWindow));
        // `at` throws for a key that the first pass did not create, so an overlay key missing from
        // `kGranted` stops the build instead of quietly adding a new command.
        grant.allow_table.at(std::string(key)).push_back(std::move(entry));
    }
    ScopeRecord opener;
    for (std::string_view url : kOpenerUrls) {
        ScopeValue entry = ScopeValue::object();
        entry["url"] = std::string(url);
        opener.allow.push_back(std::move(entry));
    }
    grant.scopes_by_service.emplace("opener", std::move(opener));
    return grant;
}

// The returned pointers refer to entries inside `grant`, so the caller must keep the grant alive
// and unchanged while it uses them. For "plugin:event|listen" called locally from
// "meeting-overlay", the main window's entry is passed over and only the overlay's is kept.
std::vector<const GrantEntry*> resolve_command_grant(const PermissionGrant& grant, std::string_view command,
                                                     std::string_view window_label, std::string_view webview_label,
                                                     const CallOrigin& origin) {
    std::vector<const GrantEntry*> kept;
    // A deny row blocks the command by its key alone; the labels and origins of its entries are
    // not looked at.
    if (grant.deny_table.find(std::string(command)) != grant.deny_table.end()) return kept;
    auto it = grant.allow_table.find(std::string(command));
    if (it == grant.allow_table.end()) return kept;
    for (const auto& entry : it->second) {
        if (!origin_matches(entry, origin)) continue;
        // Either label is enough. The built-in entries carry only window labels, so there the
        // webview label decides nothing.
        if (any_matches(entry.webview_labels, webview_label) || any_matches(entry.window_labels, window_label))
            kept.push_back(&entry);
    }
    return kept;
}

// A reference to an id that has no record is skipped. Two entries with the same reference yield
// the same record twice, which does not change the outcome of a pattern check.
std::vector<const ScopeRecord*> command_scopes_for_call(const PermissionGrant& grant,
                                                        const std::vector<const GrantEntry*>& entries) {
    std::vector<const ScopeRecord*> scopes;
    for (const GrantEntry* entry : entries) {
        if (!entry->scope_ref) continue;
        auto it = grant.scopes_by_id.find(*entry->scope_ref);
        if (it != grant.scopes_by_id.end()) scopes.push_back(&it->second);
    }
    return scopes;
}

// The pointer refers into the grant's map and is valid as long as the grant is.
const ScopeRecord* service_scope(const PermissionGrant& grant, std::string_view service) {
    auto it = grant.scopes_by_service.find(std::string(service));
    return it == grant.scopes_by_service.end() ? nullptr : &it->second;
}

Expected<OriginRules> OriginRules::from_interface_origin(std::string_view origin) {
    auto parsed = url::parse(origin);
    if (!parsed) return err("invalid interface origin `" + std::string(origin) + "`: " + parsed.error());
    // Without a host there would be nothing to tell the interface from other pages of the same
    // scheme, so such text is refused.
    if (parsed->host.empty()) return err("invalid interface origin `" + std::string(origin) + "`: no host");
    OriginRules rules;
    rules.interface_scheme = parsed->scheme;
    rules.interface_host = parsed->host;
    rules.interface_port = parsed->port;
    return rules;
}

// Only scheme, host and port are compared, so a full page URL classifies like its bare origin.
// With the default rules, localhost on port 1420 over http is local, while the same host on port
// 3000 is remote.
CallOrigin classify_origin(const OriginRules& rules, std::string_view origin_or_url) {
    auto parsed = url::parse(origin_or_url);
    if (!parsed) return CallOrigin::remote(std::string(origin_or_url));
    const auto& u = *parsed;
    // The parser lower-cases scheme and host and drops a default port, so equal origins compare
    // equal field by field; userinfo never belongs to an origin that we trust.
    bool no_userinfo = u.username.empty() && u.password.empty();
    if (no_userinfo && u.scheme == rules.interface_scheme && u.host == rules.interface_host &&
        u.port == rules.interface_port)
        return CallOrigin::local();
    // These pairs come from the caller in any letter case, hence the lowering; the port plays no
    // part in this comparison.
    for (const auto& [scheme, host] : rules.own_origins)
        if (no_userinfo && u.scheme == lower(scheme) && u.host == lower(host)) return CallOrigin::local();
    for (const auto& scheme : rules.own_schemes)
        if (u.scheme == lower(scheme)) return CallOrigin::local();
    // The text is kept as received, because a remote entry's pattern is matched against it.
    return CallOrigin::remote(std::string(origin_or_url));
}

// A successful result may hold no entries: that means the call needed no grant, not that it was
// refused. A remote system command is gated, finds no row because the built-in keys all start with
// "plugin:", and is refused.
Expected<GrantedCall> check_command(const PermissionTables& tables, std::string_view command,
                                    std::string_view window_label, std::string_view webview_label,
                                    const CallOrigin& origin) {
    // Must come before the lookup: the key starts with "plugin:" but has no row in the built-in
    // grant, so the gate would refuse it.
    if (command == kChannelFetchCommand) return GrantedCall{};
    const PermissionGrant& grant = *tables.grant;
    bool platform = command.starts_with("plugin:");
    bool gated = platform || origin.kind == CallerOrigin::Remote || grant.app_commands_gated;
    if (!gated) return GrantedCall{};
    auto entries = resolve_command_grant(grant, command, window_label, webview_label, origin);
    if (entries.empty()) return err(acl_refusal(command));
    return GrantedCall{std::move(entries)};
}

bool platform_command_allowed(const PermissionTables& tables, std::string_view full_name,
                              std::string_view window_label, CallerOrigin origin) {
    // `check_command` would let a local system command through ungated; this question concerns
    // platform commands only, so other names are answered with false.
    if (!full_name.starts_with("plugin:")) return false;
    CallOrigin call{origin, {}};
    return check_command(tables, full_name, window_label, window_label, call).ok();
}

// Patterns from all scopes are pooled before any is tested, so a deny pattern in one scope
// overrides an allow pattern in another.
Expected<void> check_opener_url(const PermissionTables& tables, const std::vector<const GrantEntry*>& entries,
                                std::string_view url) {
    std::vector<std::string> allow, deny;
    auto take = [&](const ScopeRecord* scope) {
        // `service_scope` gives nullptr for a service without a scope, which then simply adds no
        // patterns.
        if (!scope) return;
        collect_url_patterns(scope->allow, allow);
        collect_url_patterns(scope->deny, deny);
    };
    for (const ScopeRecord* scope : command_scopes_for_call(*tables.grant, entries)) take(scope);
    take(service_scope(*tables.grant, "opener"));
    // Being absent from the deny list is not enough. A file: URL, for instance, fits none of the
    // four built-in patterns and is refused.
    if (matches_any_url(deny, url) || !matches_any_url(allow, url))
        return err("Not allowed to open url " + std::string(url));
    return {};
}

bool opener_url_allowed(const PermissionTables& tables, std::string_view url) {
    return check_opener_url(tables, {}, url).ok();
}

Expected<std::shared_ptr<const PermissionTables>> build_permission_tables(
    std::string_view interface_origin, std::vector<std::pair<std::string, std::string>> own_origins,
    std::vector<std::string> own_schemes) {
    // The origin is parsed first, so a malformed one fails before the grant and the catalogue are
    // built. The own origins and schemes can only be set afterwards, since parsing creates the
    // rules object they are stored in.
    CV_TRY(origins, OriginRules::from_interface_origin(interface_origin));
    origins.own_origins = std::move(own_origins);
    origins.own_schemes = std::move(own_schemes);
    CV_TRY(grant, build_permission_grant());
    return make_tables(std::make_shared<const PermissionGrant>(std::move(grant)),
                       std::make_shared<const PermissionCatalogue>(build_permission_catalogue()), std::move(origins));
}

std::shared_ptr<const PermissionTables> build_permission_tables() {
    // The temporary string lives until the call returns, and the rules keep copies of its parts,
    // so no view outlasts it.
    auto tables = build_permission_tables(interface_origin_setting());
    if (tables) return std::move(tables).value();
    // A malformed override falls back to the built-in origin, which always parses.
    return build_permission_tables(kBuiltInInterfaceOrigin).value();
}

}  // namespace corvanta
