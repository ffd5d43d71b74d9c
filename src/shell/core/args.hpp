// Decoding of command parameters from an invocation, with the failure texts the interface sees.
//
//   CV_TRY(enabled, arg<bool>(inv, "alwaysOnTop"));
//   CV_TRY(context, opt_arg<std::string>(inv, "context"));   // std::optional<std::string>
//   CV_TRY(state, state_arg<MeetingState>(inv, "state"));     // std::shared_ptr<MeetingState>
//
// Values and records decode through JsonDecode (util/json_decode.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shell/core/invocation.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/json_decode.hpp"

namespace corvanta {

// ---- parameters -------------------------------------------------------------------------

Error wrap_arg_error(const Invocation& inv, std::string_view key, std::string_view reason);

// The raw JSON of a key at the top level of the payload, or nullptr when absent.
// Fails (already wrapped) for a bytes payload.
Expected<const Json*> lookup_arg(const Invocation& inv, std::string_view key);

template <class T>
Expected<T> arg(const Invocation& inv, std::string_view key) {
    auto raw = lookup_arg(inv, key);
    if (!raw) return std::move(raw).take_error();
    if (*raw == nullptr) {
        return wrap_arg_error(inv, key, fmt::format("command {} missing required key {}", inv.command, key));
    }
    auto v = JsonDecode<T>::decode(**raw);
    if (!v) return wrap_arg_error(inv, key, v.error());
    return std::move(v).value();
}

template <class T>
Expected<std::optional<T>> opt_arg(const Invocation& inv, std::string_view key) {
    auto raw = lookup_arg(inv, key);
    if (!raw) return std::move(raw).take_error();
    if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>{};
    auto v = JsonDecode<T>::decode(**raw);
    if (!v) return wrap_arg_error(inv, key, v.error());
    return std::optional<T>(std::move(v).value());
}

Error state_missing(const Invocation& inv, std::string_view param);

template <class T>
Expected<std::shared_ptr<T>> state_arg(const Invocation& inv, std::string_view param) {
    auto s = inv.app ? inv.app->state<T>() : nullptr;
    if (!s) return state_missing(inv, param);
    return s;
}

}  // namespace corvanta
