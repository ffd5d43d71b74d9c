/*
 * Looks up one top-level key in a call's payload and words the failures that the header's arg,
 * opt_arg and state_arg return.
 */
#include "shell/core/args.hpp"

namespace corvanta {

Error wrap_arg_error(const Invocation& inv, std::string_view key, std::string_view reason) {
    return err(fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, reason));
}

Expected<const Json*> lookup_arg(const Invocation& inv, std::string_view key) {
    // json() is a std::get that throws on a bytes body, so this check must come before
    // find_member.
    if (inv.payload.is_bytes()) {
        return wrap_arg_error(inv, key,
                              fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                          inv.command, key));
    }
    return find_member(inv.payload.json(), key);
}

Error state_missing(const Invocation& inv, std::string_view param) {
    return err(fmt::format("state not managed for field `{}` on command `{}`: the state is not registered", param,
                           inv.command));
}

}  // namespace corvanta
