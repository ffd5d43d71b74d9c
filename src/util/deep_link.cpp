/*
 * Parses the payload as JSON, then each entry as a URL, and collects the code and state of the
 * matching ones in payload order.
 */
#include "util/deep_link.hpp"

#include <map>

#include "util/json.hpp"
#include "util/url.hpp"

namespace corvanta {

std::vector<OAuthCallback> oauth_callbacks_from_deep_link_payload(std::string_view payload_json) {
    std::vector<OAuthCallback> out;
    auto parsed = parse_json(payload_json);
    if (!parsed || !parsed->is_array()) return out;
    // Checked before extraction begins, so a single non-string entry rejects the whole payload
    // rather than leaving a partial result.
    for (const auto& item : *parsed)
        if (!item.is_string()) return out;

    for (const auto& item : *parsed) {
        const std::string& text = item.get_ref<const std::string&>();
        auto url = url::parse(text);
        if (!url) continue;
        bool is_callback = url->path == "/oauth/callback" || text.find("oauth/callback") != std::string::npos;
        if (!is_callback) continue;
        std::map<std::string, std::string> params;
        for (auto& [name, value] : url::parse_form(url->query.value_or("")))
            params.insert_or_assign(std::move(name), std::move(value));
        auto code = params.find("code");
        auto state = params.find("state");
        if (code == params.end() || state == params.end()) continue;
        out.push_back({code->second, state->second});
    }
    return out;
}

}  // namespace corvanta
