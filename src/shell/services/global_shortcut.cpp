#include "shell/services/global_shortcut.hpp"

namespace corvanta::global_shortcut {

namespace {
class Unavailable final : public Service {
public:
    Expected<void> register_shortcut(const std::string&, Handler) override { return err("global shortcuts are not available"); }
    Expected<void> unregister_shortcut(const std::string&) override { return err("global shortcuts are not available"); }
    bool is_registered(const std::string&) override { return false; }
};
}  // namespace

Service& service() {
    static Unavailable s;
    return s;
}

void install(App&) {}

}  // namespace corvanta::global_shortcut
