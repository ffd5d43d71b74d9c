// The permission tables of the platform services and the gate the IPC layer applies.
#pragma once

#include <string>
#include <string_view>
#include <memory>
#include <vector>

namespace corvanta {

enum class CallerOrigin { Local, Remote };

struct GrantEntry {
    CallerOrigin origin = CallerOrigin::Local;  // which callers the entry admits
    std::string window_pattern;                 // a window label, "*" allowed as a wildcard
};

struct PermissionTables;  // defined in config/permissions.cpp's builder, see below

// True when the caller may invoke the platform command `full_name` ("plugin:event|listen").
bool platform_command_allowed(const PermissionTables& tables, std::string_view full_name,
                              std::string_view window_label, CallerOrigin origin);

// True when the opener service may open `url` (its scope and deny list).
bool opener_url_allowed(const PermissionTables& tables, std::string_view url);

// The built-in tables.
std::shared_ptr<const PermissionTables> build_permission_tables();

}  // namespace corvanta
