#include "util/deep_link.hpp"

namespace corvanta {
std::vector<OAuthCallback> oauth_callbacks_from_deep_link_payload(std::string_view) { return {}; }
}  // namespace corvanta
