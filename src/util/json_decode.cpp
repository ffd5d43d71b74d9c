/*
 * Builds the type and value mismatch errors of the JSON decoders: the offending value becomes a
 * short phrase naming its kind, with the content added for booleans, numbers and strings, and the
 * text of what was expected follows it.
 */
#include "util/json_decode.hpp"

#include "util/debug_text.hpp"

namespace corvanta {

std::string describe_json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string: return "string " + debug_quote(value.get<std::string>());
        case Json::value_t::array:
        // A compact byte value stands for an array of numbers, so both kinds read alike in an
        // error.
        case Json::value_t::binary: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Error invalid_type(const Json& found, std::string_view expected) {
    return err(fmt::format("invalid type: {}, expected {}", describe_json_kind(found), expected));
}

// For the right kind with a value out of range: 300 read as uint8_t gives "invalid value: integer
// `300`, expected u8".
Error invalid_value(const Json& found, std::string_view expected) {
    return err(fmt::format("invalid value: {}, expected {}", describe_json_kind(found), expected));
}

}  // namespace corvanta
