#include "util/json_decode.hpp"

#include "util/debug_text.hpp"

namespace corvanta {

namespace decode_text {

std::string found_boolean(bool v) { return fmt::format("boolean `{}`", v); }
std::string found_integer(int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_integer(uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_float(double v) { return fmt::format("floating point `{}`", float_text(v)); }
std::string found_string(std::string_view v) { return "string " + debug_quote(v); }

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string invalid_length(std::size_t length, std::string_view expected, std::size_t elements) {
    return fmt::format("invalid length {}, expected {} with {} element{}", length, expected, elements,
                       elements == 1 ? "" : "s");
}

}  // namespace decode_text

std::string describe_json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return std::string(decode_text::kFoundNull);
        case Json::value_t::boolean: return decode_text::found_boolean(value.get<bool>());
        case Json::value_t::number_integer: return decode_text::found_integer(value.get<int64_t>());
        case Json::value_t::number_unsigned: return decode_text::found_integer(value.get<uint64_t>());
        case Json::value_t::number_float: return decode_text::found_float(value.get<double>());
        case Json::value_t::string: return decode_text::found_string(value.get<std::string>());
        case Json::value_t::array:
        case Json::value_t::binary: return std::string(decode_text::kFoundSequence);
        case Json::value_t::object: return std::string(decode_text::kFoundMap);
        default: return "value";
    }
}

Error invalid_type(const Json& found, std::string_view expected) {
    return err(decode_text::invalid_type(describe_json_kind(found), expected));
}

Error invalid_value(const Json& found, std::string_view expected) {
    return err(decode_text::invalid_value(describe_json_kind(found), expected));
}

}  // namespace corvanta
