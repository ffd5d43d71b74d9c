// The interface permission grant and the gate that the IPC layer applies to every call.
//
// How the shell uses it (the router, shell/ipc/router.cpp, for every interface call, after the
// invoke-key check and after it has found the calling webview and window):
//
//   CallOrigin origin = classify_origin(tables.origins, origin_header);  // WebKit's Origin header
//   auto granted = check_command(tables, command, window_label, webview_label, origin);
//   if (!granted) refuse(403, granted.error());   // "Command {} not allowed by ACL"
//   // else route: "plugin:" names to the platform commands, everything else to dispatch_invoke;
//   // granted->entries travel with the call as Invocation::granted, so that a service whose
//   // check reads the call's command scopes (the opener, through command_scopes_for_call) has them.
//
// `check_command` covers both kinds of command: a platform command ("plugin:<service>|<cmd>")
// runs only when the grant holds an entry for it that admits the window and the origin; a
// system command passes when the call is local and is refused when it is remote (every
// entry of the built-in grant is local, so a remote page can call nothing). The channel-fetch
// command `kChannelFetchCommand` passes from anywhere.
//
// The opener service checks a URL with `check_opener_url` (the call's command scopes plus the
// service's global scope): "Not allowed to open url {url}" when refused.
//
// Threads: everything here is immutable after `build_permission_tables` and may be called from
// any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/catalogue.hpp"
#include "config/wildcard.hpp"
#include "util/expected.hpp"

namespace corvanta {

enum class CallerOrigin { Local, Remote };

// The origin of one call: local (the interface's own pages) or remote with the page's URL.
struct CallOrigin {
    CallerOrigin kind = CallerOrigin::Local;
    std::string url;  // remote only: the page origin or URL as classified

    static CallOrigin local() { return {}; }
    static CallOrigin remote(std::string url) { return {CallerOrigin::Remote, std::move(url)}; }
};

struct GrantEntry {
    CallerOrigin required_origin = CallerOrigin::Local;
    // Remote entries only: the pattern the page URL must match (shared, compiled once).
    std::shared_ptr<const WildcardPattern> remote_url;
    std::vector<WildcardPattern> window_labels;
    std::vector<WildcardPattern> webview_labels;
    std::optional<uint64_t> scope_ref;
};

struct ScopeRecord {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;

    bool operator==(const ScopeRecord&) const = default;
};

struct PermissionGrant {
    std::map<std::string, std::vector<GrantEntry>> allow_table;  // command key, byte order
    std::map<std::string, std::vector<GrantEntry>> deny_table;
    std::map<uint64_t, ScopeRecord> scopes_by_id;
    std::map<std::string, ScopeRecord> scopes_by_service;
    bool app_commands_gated = false;  // true: system commands are gated for local calls too
};

// Where a call counts as local: the interface origin (scheme, host and port) and the shell's
// own page origins (scheme and host) and schemes.
struct OriginRules {
    std::string interface_scheme = "http";
    std::string interface_host = "localhost";
    std::optional<uint16_t> interface_port = 1420;  // absent: the scheme's default port
    std::vector<std::pair<std::string, std::string>> own_origins;  // (scheme, host) the shell serves
    std::vector<std::string> own_schemes;                         // schemes whose pages the shell serves

    // From the configured interface origin text ("http://localhost:1420/").
    static Expected<OriginRules> from_interface_origin(std::string_view origin);
};

// What the shell holds for the gate: the grant, the catalogue carried beside it, and the rules
// that classify a caller's origin.
struct PermissionTables {
    std::shared_ptr<const PermissionGrant> grant;
    std::shared_ptr<const PermissionCatalogue> catalogue;
    OriginRules origins;
};

// The channel-fetch command of the shell's IPC (pulls data a command sends over a channel); the
// gate lets it through from every window and origin.
inline constexpr std::string_view kChannelFetchCommand = "plugin:channel|fetch";

// "Command {} not allowed by ACL" with the name as invoked.
std::string acl_refusal(std::string_view command);

// "plugin:" + service + "|" + command.
std::string command_key(std::string_view service, std::string_view command);

// The built-in grant: 116 platform commands for the window `main`, plus `plugin:event|listen`
// and `plugin:event|unlisten` for `meeting-overlay` (so the overlay receives its events), all
// for local calls; the `opener` URL scope. Fails only for a pattern that does not compile.
Expected<PermissionGrant> build_permission_grant();

// The grant entries that admit the call; empty means not granted (also for any name in the
// deny table).
std::vector<const GrantEntry*> resolve_command_grant(const PermissionGrant& grant, std::string_view command,
                                                     std::string_view window_label, std::string_view webview_label,
                                                     const CallOrigin& origin);

// The scope records named by the entries' scope references, in entry order.
std::vector<const ScopeRecord*> command_scopes_for_call(const PermissionGrant& grant,
                                                        const std::vector<const GrantEntry*>& entries);

// The global scope of a service, or nullptr.
const ScopeRecord* service_scope(const PermissionGrant& grant, std::string_view service);

// Classifies the caller from the Origin header WebKit set on the request (or a page URL):
// local for the interface origin (scheme, host and port exactly), the shell's own origins and
// schemes; remote for everything else, "null" and unparsable text included.
CallOrigin classify_origin(const OriginRules& rules, std::string_view origin_or_url);

struct GrantedCall {
    std::vector<const GrantEntry*> entries;  // empty for a system command or the channel fetch
};

// The gate (see the top of this file). Refusal: "Command {} not allowed by ACL".
Expected<GrantedCall> check_command(const PermissionTables& tables, std::string_view command,
                                    std::string_view window_label, std::string_view webview_label,
                                    const CallOrigin& origin);

// True when the caller may invoke the platform command `full_name` ("plugin:event|listen") from
// a webview labelled like its window.
bool platform_command_allowed(const PermissionTables& tables, std::string_view full_name,
                              std::string_view window_label, CallerOrigin origin);

// The opener's URL check for `open_url`: the call's command scopes plus the opener's global
// scope; a deny match refuses, else an allow pattern must match the whole URL text.
// Refusal: "Not allowed to open url {url}".
Expected<void> check_opener_url(const PermissionTables& tables, const std::vector<const GrantEntry*>& entries,
                                std::string_view url);

// check_opener_url for a call that carries no command scopes.
bool opener_url_allowed(const PermissionTables& tables, std::string_view url);

// The built-in tables for the configured interface origin (interface_origin_setting()).
std::shared_ptr<const PermissionTables> build_permission_tables();
// The same for a given interface origin and the shell's own page origins; fails for an origin
// that does not parse.
Expected<std::shared_ptr<const PermissionTables>> build_permission_tables(
    std::string_view interface_origin, std::vector<std::pair<std::string, std::string>> own_origins = {},
    std::vector<std::string> own_schemes = {});

}  // namespace corvanta
