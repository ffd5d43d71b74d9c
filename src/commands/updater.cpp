// Update commands: the program contains no updater, so checks and installs always report that
// the feature is not enabled, and the status reports no update with the program's own version.
#include "commands/updater.hpp"

#include <array>

#include "shell/core/log.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kNotEnabled = "Updater feature not enabled";

Expected<Json> report_not_enabled(Invocation& inv, std::string_view first_line) {
    log::print_line(first_line);
    log::print_line(kNotEnabled);
    auto emitted = inv.app->emit("update-error", Json(std::string(kNotEnabled)));
    if (!emitted) return err("Failed to emit update-error event: " + emitted.error());
    return err(std::string(kNotEnabled));
}

Expected<Json> check_for_updates(Invocation& inv) {
    return report_not_enabled(inv, "Checking for updates through the platform updater...");
}

Expected<Json> install_update(Invocation& inv) { return report_not_enabled(inv, "Installing update..."); }

Expected<Json> get_update_status(Invocation& inv) {
    Json status = Json::object();
    status["available"] = false;
    status["current_version"] = inv.app->config().version.value_or("unknown");
    status["latest_version"] = nullptr;
    status["info"] = nullptr;
    return status;
}

constexpr std::array kCommands{
    CommandEntry{"check_for_updates", &check_for_updates},
    CommandEntry{"install_update", &install_update},
    CommandEntry{"get_update_status", &get_update_status},
};

}  // namespace

std::span<const CommandEntry> updater_commands() { return kCommands; }

}  // namespace corvanta
