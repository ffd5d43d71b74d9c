/*
 * Answers the link query with a constant null and turns a list of URLs into one event, whether the
 * list comes from a direct caller or from the test seam.
 */
#include "shell/services/deep_link.hpp"

#include <cstdlib>
#include <cstring>

#include "shell/ipc/platform_commands.hpp"

namespace corvanta::deep_link {

void install(ipc::PlatformCommands& commands) {
    commands.register_body("deep-link", "get_current", Pool::Caller, [](Invocation&) -> Expected<Json> {
        return Json();
    });
}

void announce(App& app, const std::vector<std::string>& urls) {
    Json list = Json::array();
    for (const auto& u : urls) list.push_back(u);
    (void)app.emit("deep-link://new-url", list);
}

void install_test_seam(App& app) {
    const char* on = std::getenv("CORVANTA_TEST_SEAMS");
    if (!on || std::strcmp(on, "1") != 0) return;
    app.listen_native("test:deep-link", [&app](const std::string& payload) {
        auto parsed = parse_json(payload);
        // Malformed JSON or a non-array sends no event. Items that are not strings are skipped, so
        // ["a", 1] announces only "a".
        if (!parsed || !parsed->is_array()) return;
        std::vector<std::string> urls;
        for (const auto& item : *parsed)
            if (item.is_string()) urls.push_back(item.get<std::string>());
        announce(app, urls);
    });
}

}  // namespace corvanta::deep_link
