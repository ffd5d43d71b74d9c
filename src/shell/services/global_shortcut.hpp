// The "global-shortcut" service: system-wide key combinations.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "util/expected.hpp"

namespace corvanta::global_shortcut {

enum class KeyState { Pressed, Released };

// Called on the service's event thread for every press and every release.
using Handler = std::function<void(const std::string& accelerator, KeyState state)>;

class Service {
public:
    virtual ~Service() = default;
    virtual Expected<void> register_shortcut(const std::string& accelerator, Handler handler) = 0;
    virtual Expected<void> unregister_shortcut(const std::string& accelerator) = 0;
    virtual bool is_registered(const std::string& accelerator) = 0;
};

// The running service (installed by the shell).
Service& service();

// Installs the service and registers its platform commands (is_registered, register, unregister).
void install(App& app);

}  // namespace corvanta::global_shortcut
