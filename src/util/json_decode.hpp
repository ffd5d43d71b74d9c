// Decoding of JSON values into typed values, with the failure texts the interface sees.
//
// Records: specialise JsonDecode<T> with decode_record, for example
//   template <> struct JsonDecode<LoginCredentials> {
//       static Expected<LoginCredentials> decode(const Json& j) {
//           return decode_record<LoginCredentials>(j, "LoginCredentials",
//               field("email", &LoginCredentials::email), field("password", &LoginCredentials::password));
//       }
//   };
// Object form: other keys ignored, a repeated field refused; array form: exactly one element
// per field, in declared order.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta {

// The failure texts of JSON decoding, one set for the decoder of parsed values below and for the
// monitor daemon's streaming reader. A found value is named by its kind and, for scalars, its
// value: "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map".
namespace decode_text {
std::string found_boolean(bool v);
std::string found_integer(int64_t v);
std::string found_integer(uint64_t v);
std::string found_float(double v);
std::string found_string(std::string_view v);
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

// "invalid type: {found}, expected {expected}" and "invalid value: {found}, expected {expected}".
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
// "missing field `{name}`", "duplicate field `{name}`".
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "invalid length {length}, expected {expected} with {elements} element(s)".
std::string invalid_length(std::size_t length, std::string_view expected, std::size_t elements);
}  // namespace decode_text

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json_kind(const Json& value);
Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value(const Json& found, std::string_view expected);

// The primary template has no definition, so decoding a type without a specialisation fails to
// compile. `Enable` is the slot where the integer and floating point specialisations place their
// conditions.
template <class T, class Enable = void>
struct JsonDecode;

template <>
struct JsonDecode<bool> {
    static Expected<bool> decode(const Json& j) {
        if (!j.is_boolean()) return invalid_type(j, "a boolean");
        return j.get<bool>();
    }
};

template <>
struct JsonDecode<std::string> {
    static Expected<std::string> decode(const Json& j) {
        if (!j.is_string()) return invalid_type(j, "a string");
        return j.get<std::string>();
    }
};

// Gives the type name used in error texts. An integral type that matches none of the listed ones,
// int8_t for instance, reads as "integer".
template <class T>
constexpr std::string_view integer_type_name() {
    if constexpr (std::is_same_v<T, int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    else return "integer";
}

// Covers the integral types except bool, which std::is_integral also accepts but which has its own
// decoder above.
template <class T>
struct JsonDecode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Expected<T> decode(const Json& j) {
        constexpr auto name = integer_type_name<T>();
        // Must come before the signed test, because is_number_integer() is true for unsigned
        // values too, and one above the int64_t maximum would turn negative when read as int64_t.
        if (j.is_number_unsigned()) {
            uint64_t v = j.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid_value(j, name);
            return static_cast<T>(v);
        }
        // Only values stored as signed get here. The parser stores just negative numbers that way,
        // but a Json built in code may hold a positive one, so the upper bound is tested as well.
        if (j.is_number_integer()) {
            int64_t v = j.get<int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<int64_t>(std::numeric_limits<T>::max()))
                    return invalid_value(j, name);
            } else {
                // The sign has to be tested before the cast: -1 becomes 18446744073709551615 as
                // uint64_t, which would pass the bound when T is uint64_t.
                if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    return invalid_value(j, name);
            }
            return static_cast<T>(v);
        }
        // Numbers stored as floating point end here too, even whole ones: 5.0 is refused as an
        // invalid type, not converted to 5.
        return invalid_type(j, name);
    }
};

template <class T>
struct JsonDecode<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static Expected<T> decode(const Json& j) {
        // Integers are accepted and converted, so a large one may lose precision: 9007199254740993
        // becomes 9007199254740992 as a double.
        if (!j.is_number()) return invalid_type(j, std::is_same_v<T, float> ? "f32" : "f64");
        return j.get<T>();
    }
};

// Any JSON value, handed on as it is (repeated keys collapsed).
template <>
struct JsonDecode<Json> {
    static Expected<Json> decode(const Json& j) { return normalize_json(j); }
};

template <class T>
struct JsonDecode<std::optional<T>> {
    // An error from the inner decoder is passed on unchanged, so its text names T and doesn't
    // mention that null was allowed. An absent record field doesn't come through here;
    // decode_record deals with it.
    static Expected<std::optional<T>> decode(const Json& j) {
        if (j.is_null()) return std::optional<T>{};
        auto v = JsonDecode<T>::decode(j);
        if (!v) return std::move(v).take_error();
        return std::optional<T>(std::move(v).value());
    }
};

// A compact byte value (see parse_call_json) reads as the array of numbers it stands for; a byte
// vector takes it as is.
template <class T>
struct JsonDecode<std::vector<T>> {
    static Expected<std::vector<T>> decode(const Json& j) {
        if (j.is_binary()) {
            const auto& bytes = j.get_binary();
            if constexpr (std::is_same_v<T, uint8_t>) {
                return std::vector<uint8_t>(bytes.begin(), bytes.end());
            } else {
                std::vector<T> out;
                out.reserve(bytes.size());
                for (uint8_t b : bytes) {
                    // Each byte goes through the element decoder as an unsigned number, so range
                    // and type errors match those of a written-out array: [65] read as strings
                    // fails with "invalid type: integer `65`, expected a string".
                    auto v = JsonDecode<T>::decode(Json(static_cast<Json::number_unsigned_t>(b)));
                    if (!v) return std::move(v).take_error();
                    out.push_back(std::move(v).value());
                }
                return out;
            }
        }
        if (!j.is_array()) return invalid_type(j, "a sequence");
        std::vector<T> out;
        out.reserve(j.size());
        for (const auto& item : j) {
            // The first bad element ends the decoding, and its error doesn't say at which position
            // it was.
            auto v = JsonDecode<T>::decode(item);
            if (!v) return std::move(v).take_error();
            out.push_back(std::move(v).value());
        }
        return out;
    }
};

// ---- records ----------------------------------------------------------------------------

template <class R, class M>
struct RecordField {
    // A view, not a copy: the text must outlive the decode_record call, as a string literal does.
    std::string_view name;
    M R::*member;
};

template <class R, class M>
RecordField<R, M> field(std::string_view name, M R::*member) {
    return {name, member};
}

// Lets decode_record tell at compile time which fields may be absent from an object.
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class R, class... M>
Expected<R> decode_record(const Json& j, std::string_view struct_name, RecordField<R, M>... fields) {
    constexpr std::size_t n = sizeof...(M);
    if (j.is_binary()) return decode_record<R>(normalize_json(j), struct_name, fields...);
    std::string expected = fmt::format("struct {}", struct_name);
    R out{};
    if (j.is_object()) {
        bool seen[n > 0 ? n : 1] = {};
        for (const auto& member : *j.template get_ptr<const Json::object_t*>()) {
            // Named references, not a structured binding: clang 14 cannot capture those.
            const auto& key = member.first;
            const auto& value = member.second;
            std::optional<Error> failure;
            std::size_t index = 0;
            auto visit = [&](auto& f) {
                std::size_t i = index++;
                if (failure || key != f.name) return;
                if (seen[i]) {
                    failure = err(decode_text::duplicate_field(f.name));
                    return;
                }
                seen[i] = true;
                using MT = std::remove_reference_t<decltype(out.*(f.member))>;
                auto v = JsonDecode<MT>::decode(value);
                if (!v) failure = std::move(v).take_error();
                else out.*(f.member) = std::move(v).value();
            };
            (visit(fields), ...);
            if (failure) return std::move(*failure);
        }
        std::optional<Error> missing;
        std::size_t index = 0;
        auto check = [&](auto& f) {
            std::size_t i = index++;
            using MT = std::remove_reference_t<decltype(out.*(f.member))>;
            if (!missing && !seen[i] && !is_optional<MT>::value)
                missing = err(decode_text::missing_field(f.name));
        };
        (check(fields), ...);
        if (missing) return std::move(*missing);
        return out;
    }
    if (j.is_array()) {
        std::optional<Error> failure;
        std::size_t index = 0;
        auto take = [&](auto& f) {
            std::size_t i = index++;
            if (failure) return;
            if (i >= j.size()) {
                failure = err(decode_text::invalid_length(j.size(), expected, n));
                return;
            }
            using MT = std::remove_reference_t<decltype(out.*(f.member))>;
            auto v = JsonDecode<MT>::decode(j[i]);
            if (!v) failure = std::move(v).take_error();
            else out.*(f.member) = std::move(v).value();
        };
        (take(fields), ...);
        if (failure) return std::move(*failure);
        if (j.size() > n) return err(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
        return out;
    }
    return invalid_type(j, expected);
}

}  // namespace corvanta
