// Picks the sign-in callbacks out of a "deep-link://new-url" payload.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

struct OAuthCallback {
    std::string code;
    std::string state;
};

// The payload must be one JSON array of strings; anything else gives nothing. Each URL that
// parses and whose path is "/oauth/callback", or whose text contains "oauth/callback", gives one
// callback when its query has both `code` and `state` (later pairs replace earlier ones).
std::vector<OAuthCallback> oauth_callbacks_from_deep_link_payload(std::string_view payload_json);

}  // namespace corvanta
