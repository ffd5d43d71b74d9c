// The built-in configuration of the application and the application context that carries it.
//
// Nothing here is read from disk: `build_application_context` assembles the whole record from
// constants of the program (it reads no environment either). `build_generated_context` is what
// start-up calls, once, on its 8 MiB construction thread: it builds the context and the
// shell's view of it (`AppConfig`), applying the one test override, the interface origin
// (CORVANTA_INTERFACE_ORIGIN), to that view and to the permission gate. Both results are
// immutable and may be read from any thread without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/catalogue.hpp"
#include "config/permissions.hpp"
#include "config/semver.hpp"
#include "shell/core/config.hpp"
#include "util/expected.hpp"
#include "util/url.hpp"

namespace corvanta {

inline constexpr std::string_view kBuiltInInterfaceOrigin = "http://localhost:1420/";
inline constexpr std::string_view kProductName = "Nuvik";
inline constexpr std::string_view kVersionText = "1.4.0";
inline constexpr std::string_view kIdentifier = "com.corvanta.desktop";
// The sidecar that the system starts itself (the monitor daemon), by its base name.
inline constexpr std::string_view kMonitorSidecar = "corvanta-monitor";

// Pixels that refer to static data of the program.
struct IconImage {
    std::span<const uint8_t> rgba;  // width * height * 4 bytes, R G B A, row after row
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PackageIdentity {
    std::string display_name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;  // also the executable's name
};

// The CSP modification switch: one flag for every directive, or the directives it closes.
using CspModification = std::variant<bool, std::vector<std::string>>;

struct AssetProtocolScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool operator==(const AssetProtocolScope&) const = default;
};

enum class SecurityPattern { Brownfield, Isolation };

struct CapabilityRef {
    std::string name;  // a capability given by reference
    bool operator==(const CapabilityRef&) const = default;
};

struct SecurityPolicy {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> development_content_security_policy;
    CspModification csp_modification = true;
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;
    // The plain list of allowed paths, or separate allow and deny lists.
    std::variant<std::vector<std::string>, AssetProtocolScope> asset_protocol_paths;
    SecurityPattern pattern = SecurityPattern::Brownfield;
    std::optional<std::filesystem::path> isolation_dir;  // the isolation pattern's directory
    std::vector<CapabilityRef> capabilities;
    std::optional<std::map<std::string, std::string>> headers;
};

struct TrayIconEntry {
    std::optional<std::string> id;
    std::filesystem::path icon_path;
    bool icon_as_template = false;
    bool menu_on_left_click = true;
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
};

struct DiskImagePosition {
    uint32_t x = 0;
    uint32_t y = 0;
    bool operator==(const DiskImagePosition&) const = default;
};

struct DiskImageLayout {
    uint32_t window_width = 0;
    uint32_t window_height = 0;
    DiskImagePosition app_position;
    DiskImagePosition applications_link_position;
};

struct PackagingEntries {
    std::vector<std::string> icons;
    std::optional<std::vector<std::string>> external_bin;
    std::string minimum_macos_version;
    std::string minimum_ios_version;
    DiskImageLayout disk_image;
    std::string release;
};

struct BuiltInConfiguration {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityPolicy security;
    std::optional<TrayIconEntry> tray_icon;
    bool gtk_app_id = false;
    // A further switch of the application section, set in the built configuration; nothing that
    // runs on this platform reads it.
    bool reserved_app_switch = true;
    std::optional<url::Url> development_origin;
    std::optional<std::filesystem::path> interface_dir;
    PackagingEntries bundle;
    std::map<std::string, nlohmann::json> service_settings;
};

// Files that the shell serves through its own scheme. The built-in interface is loaded from
// the development origin, so the provider that start-up hands in holds none.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    virtual std::optional<std::span<const uint8_t>> get(std::string_view path) const = 0;
};

class EmptyAssets final : public AssetProvider {
public:
    std::optional<std::span<const uint8_t>> get(std::string_view) const override { return std::nullopt; }
};

struct ApplicationContext {
    BuiltInConfiguration configuration;
    PackageIdentity package;
    std::optional<std::filesystem::path> configuration_dir;
    std::optional<std::vector<uint8_t>> app_icon;
    std::optional<IconImage> window_icon;
    std::optional<IconImage> tray_image;
    std::shared_ptr<const PermissionCatalogue> catalogue;
    std::shared_ptr<const PermissionGrant> grant;
    std::unique_ptr<const AssetProvider> assets;
    std::optional<std::vector<std::string>> global_api_scripts;
};

// The content security policy of the interface pages, exactly as built in.
std::string built_in_content_security_policy();

// Builds the complete built-in context around the caller's asset provider. Fails only if a
// built-in constant does not parse, which the built program never meets.
Expected<ApplicationContext> build_application_context(std::unique_ptr<const AssetProvider> assets);

// The shell's view of a context, with `interface_origin` as the origin the shell loads pages
// from and the gate trusts.
Expected<std::shared_ptr<const AppConfig>> make_app_config(std::shared_ptr<const ApplicationContext> context,
                                                           std::string_view interface_origin);

// Builds the complete built-in configuration. Called once per launch, on a thread of its own.
Expected<std::shared_ptr<const AppConfig>> build_generated_context();

// The interface origin: the built-in one unless CORVANTA_INTERFACE_ORIGIN overrides it (tests).
std::string interface_origin_setting();

// The URL a window page opens: the origin's root for "index.html", else the page joined to it.
std::string resolve_window_url(std::string_view interface_origin, std::string_view page);

}  // namespace corvanta
