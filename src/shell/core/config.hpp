// The configuration types the shell reads. The built-in values are produced by
// `build_generated_context` (config/); the shell reads only what it needs at start-up and
// hands the rest to the services that use it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanta {

// Option types of a window record (the shell ignores those that mean nothing on this platform).
enum class WindowTheme { Light, Dark };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class TitleBarStyle { Visible, Transparent, Overlay };  // Visible: the default style
enum class ScrollBarStyle { Default, FluentOverlay };

struct Rgba8 {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba8&) const = default;
};

struct PreventOverflowMargin {
    bool enabled = true;
    double width = 0;   // margin kept free of the monitor edge (0: none)
    double height = 0;
    bool operator==(const PreventOverflowMargin&) const = default;
};

struct WindowEffectsConfig {
    std::vector<std::string> effects;
    std::optional<std::string> state;
    std::optional<double> radius;
    std::optional<Rgba8> color;
    bool operator==(const WindowEffectsConfig&) const = default;
};

struct LogicalPoint {
    double x = 0, y = 0;
    bool operator==(const LogicalPoint&) const = default;
};

// One window record. The default member values are the shell's values for an absent key.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // relative to the interface origin; "index.html" means its root
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool create = true;
    // The remaining keys of a window record.
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool shadow = true;
    bool focusable = true;
    bool drag_drop_enabled = true;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool incognito = false;
    bool javascript_disabled = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool disable_input_accessory_view = false;
    std::optional<bool> devtools;  // unset: on in debug builds, off in release builds
    std::optional<WindowTheme> theme;
    std::optional<Rgba8> background_color;
    std::optional<BackgroundThrottling> background_throttling;
    std::optional<PreventOverflowMargin> prevent_overflow;
    std::optional<WindowEffectsConfig> window_effects;
    std::optional<LogicalPoint> traffic_light_position;
    std::optional<std::array<uint8_t, 16>> data_store_identifier;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    std::optional<std::string> user_agent;
    std::optional<std::string> window_classname;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> data_directory;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;

    bool operator==(const WindowConfig&) const = default;
};

struct TrayConfig {
    std::string id = "main";
    std::string icon_path;
    bool menu_on_left_click = true;
    std::optional<std::string> tooltip;
    bool icon_as_template = false;
    std::optional<std::string> title;
};

struct Icon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4 bytes
    // Pixels held as static data of the program (the built-in icon): used instead of `rgba`,
    // which then stays empty, so the 4 MiB are never copied. Read the pixels through pixels().
    std::span<const uint8_t> static_rgba;
    std::span<const uint8_t> pixels() const { return static_rgba.empty() ? std::span<const uint8_t>(rgba) : static_rgba; }
};

// Permission tables; defined in config/permissions.hpp.
struct PermissionTables;
// The complete built-in configuration record; defined in config/context.hpp.
struct ApplicationContext;

struct AppConfig {
    std::string product_name;
    std::optional<std::string> version;
    std::string identifier;
    bool gtk_app_id = false;  // true: the identifier is the unique GTK application id
    std::vector<WindowConfig> windows;
    std::optional<TrayConfig> tray;
    std::shared_ptr<const Icon> app_icon;
    std::string csp;
    bool freeze_prototype = false;
    std::string pattern = "brownfield";
    std::string interface_origin;  // e.g. "http://localhost:1420/"
    std::string interface_dir;     // "../dist"
    std::vector<std::string> external_bin;
    std::map<std::string, std::string> bundle;  // other bundle entries, informational
    std::shared_ptr<const PermissionTables> permissions;
    // The whole built-in record this view was made from (security policy, bundle, package
    // identity, catalogue, ...), for the parts of the shell that need more than the above.
    std::shared_ptr<const ApplicationContext> context;
};

}  // namespace corvanta
