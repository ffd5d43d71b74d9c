#include "util/url.hpp"

namespace corvanta::url {
Expected<Url> parse(std::string_view) { return err("not implemented"); }
std::string Url::serialize() const { return {}; }
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view) { return {}; }
std::string percent_decode(std::string_view t) { return std::string(t); }
std::string to_valid_utf8(std::string_view b) { return std::string(b); }
}  // namespace corvanta::url
