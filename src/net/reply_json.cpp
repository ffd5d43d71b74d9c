#include "net/reply_json.hpp"

namespace corvanta::net {

Expected<Json> parse_reply_json(std::string_view body, DuplicateKeys duplicates) {
    // The JSON reader skips a leading byte-order mark; a reply must not carry one.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") return err("expected value at line 1 column 1");
    return duplicates == DuplicateKeys::Keep ? parse_json_keep_duplicates(body) : parse_json(body);
}

}  // namespace corvanta::net
