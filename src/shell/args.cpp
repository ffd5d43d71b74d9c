/*
 * Looks up command arguments by key and words the errors for those that do not fit.
 * describe_json_kind names the value found, invalid_type and invalid_value build a reason from it,
 * and wrap_arg_error puts the key and command around a reason. lookup_arg uses that same wrapper
 * when the payload is raw bytes.
 */
#include "shell/args.hpp"

namespace corvanta {

namespace {

std::string debug_quote(const std::string& s) {
    std::string out = "\"";
    // Reading bytes as unsigned sends those from 0x80 up to the last branch unchanged, so UTF-8
    // text stays readable.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string float_text(double v) {
    // Whole numbers keep one decimal, so 3.0 reads "3.0" and cannot be mistaken for an integer;
    // from 1e16 on the default format avoids long runs of digits.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

}  // namespace

std::string describe_json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
        // Read as uint64_t, since a number above the int64_t maximum would not survive the signed
        // branch.
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string: return "string " + debug_quote(value.get<std::string>());
        case Json::value_t::array:
        case Json::value_t::binary: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// For a value of the wrong kind: the JSON string "5" with expected "u32" gives: invalid type:
// string "5", expected u32.
Error invalid_type(const Json& found, std::string_view expected) {
    return err(fmt::format("invalid type: {}, expected {}", describe_json_kind(found), expected));
}

// For a value of the right kind that is not acceptable, such as integer `300` where a u8 is
// expected.
Error invalid_value(const Json& found, std::string_view expected) {
    return err(fmt::format("invalid value: {}, expected {}", describe_json_kind(found), expected));
}

Error wrap_arg_error(const Invocation& inv, std::string_view key, std::string_view reason) {
    return err(fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, reason));
}

Expected<const Json*> lookup_arg(const Invocation& inv, std::string_view key) {
    if (inv.payload.is_bytes()) {
        return wrap_arg_error(inv, key,
                              fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                          inv.command, key));
    }
    // What find_member reports is passed on as it is, without the wrapper.
    return find_member(inv.payload.json(), key);
}

Error state_missing(const Invocation& inv, std::string_view param) {
    return err(fmt::format("state not managed for field `{}` on command `{}`: the state is not registered", param,
                           inv.command));
}

}  // namespace corvanta
