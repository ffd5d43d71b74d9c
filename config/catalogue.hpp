// The permission catalogue: for every platform service, the permissions it defines (the
// commands each allows or denies and the scope entries it carries), its named permission sets
// and its default set. Built once from compact tables that the builder expands by the naming
// rule (`allow-`/`deny-` plus the command with `_` written as `-`). Immutable afterwards and
// read from any thread without a lock; the permission gate never consults it (it decides from
// the grant alone), it is carried beside the grant for the shell.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta {

// A scope entry: a JSON value whose objects are ordered by key (plain nlohmann::json).
using ScopeValue = nlohmann::json;

struct PermissionRecord {
    std::string identifier;
    std::optional<std::string> description;  // absent throughout the built-in catalogue
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<ScopeValue>> scope_allow;
    std::optional<std::vector<ScopeValue>> scope_deny;

    bool operator==(const PermissionRecord&) const = default;
};

struct PermissionSetRecord {
    std::string identifier;
    std::string description;           // present and empty in every built-in set
    std::vector<std::string> members;  // identifiers of this service, or full identifiers

    bool operator==(const PermissionSetRecord&) const = default;
};

struct ServiceManifest {
    std::optional<PermissionSetRecord> default_set;
    std::map<std::string, PermissionRecord> permissions;        // byte order of the identifier
    std::map<std::string, PermissionSetRecord> permission_sets;  // byte order of the identifier
    std::optional<nlohmann::json> scope_schema;
};

// Service key ("core:window", "fs", ...) to its manifest, in byte order of the key.
using PermissionCatalogue = std::map<std::string, ServiceManifest>;

// "allow-" or "deny-" + the command with every '_' written as '-'.
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// Splits a full identifier ("core:path:default") at its last ':' into service key and identifier.
std::pair<std::string_view, std::string_view> split_full_identifier(std::string_view full);

// The catalogue of the 23 platform services.
PermissionCatalogue build_permission_catalogue();

}  // namespace corvanta
