#include "config/context.hpp"

#include <cstdlib>

namespace corvanta {

std::string interface_origin_setting() {
    if (const char* v = std::getenv("CORVANTA_INTERFACE_ORIGIN"); v && *v) {
        std::string origin = v;
        if (origin.back() != '/') origin += '/';
        return origin;
    }
    return "http://localhost:1420/";
}

Expected<std::shared_ptr<const AppConfig>> build_generated_context() {
    auto config = std::make_shared<AppConfig>();
    config->product_name = "Nuvik";
    config->version = "1.4.0";
    config->identifier = "com.corvanta.desktop";
    config->interface_origin = interface_origin_setting();
    config->interface_dir = "../dist";
    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Nuvik";
    main.width = 1200;
    main.height = 800;
    main.center = true;
    config->windows.push_back(main);
    TrayConfig tray;
    tray.icon_path = "icons/icon.png";
    tray.tooltip = "Nuvik";
    config->tray = tray;
    return std::shared_ptr<const AppConfig>(std::move(config));
}

}  // namespace corvanta
