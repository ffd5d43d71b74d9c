// The configuration types the shell reads. The built-in values are produced by
// `build_generated_context` (config/); the shell reads only what it needs at start-up and
// hands the rest to the services that use it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanta {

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
};

struct TrayConfig {
    std::string id = "main";
    std::string icon_path;
    bool menu_on_left_click = true;
    std::optional<std::string> tooltip;
};

struct Icon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Permission tables; defined in config/permissions.hpp.
struct PermissionTables;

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
};

}  // namespace corvanta
