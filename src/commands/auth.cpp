// Sign-in placeholders and relays. Sign-in happens in the web interface; the native side holds
// no account, state or token, and logs nothing here.
#include "commands/auth.hpp"

#include <array>

#include "shell/core/args.hpp"

namespace corvanta {

namespace {

struct LoginCredentials {
    std::string email;
    std::string password;
};

}  // namespace

// A specialisation has to sit in a namespace that encloses its template, so the unnamed namespace
// is closed before it and reopened after. Either field failing to decode fails the whole record.
template <>
struct JsonDecode<LoginCredentials> {
    static Expected<LoginCredentials> decode(const Json& j) {
        return decode_record<LoginCredentials>(j, "LoginCredentials", field("email", &LoginCredentials::email),
                                               field("password", &LoginCredentials::password));
    }
};

namespace {

// The shared answer of login and get_auth_status: the two null keys are written out, so the reply
// has the same three fields each time.
Json signed_out_state() {
    Json state = Json::object();
    state["is_authenticated"] = false;
    state["user_email"] = nullptr;
    state["access_token"] = nullptr;
    return state;
}

// Even well-formed credentials get the signed-out state back; only a call that does not decode is
// an error.
Expected<Json> login(Invocation& inv) {
    // Decoded to validate the call, then dropped unread.
    CV_TRY(credentials, arg<LoginCredentials>(inv, "credentials"));
    (void)credentials;
    return signed_out_state();
}

Expected<Json> logout(Invocation&) { return Json(true); }

Expected<Json> get_auth_status(Invocation&) { return signed_out_state(); }

Expected<Json> refresh_token(Invocation&) { return err("use frontend authService"); }

// Turns the outcome of an emit into a command's answer: the error passes through unchanged,
// success becomes a default Json.
Expected<Json> emit_result(Expected<void> emitted) {
    if (!emitted) return std::move(emitted).take_error();
    return Json();
}

// Both arguments are decoded before the emit, so a call with one bad argument sends no event.
// Listeners get an object with code and state, whereas the oauth-error event below carries a bare
// string.
Expected<Json> emit_oauth_callback(Invocation& inv) {
    CV_TRY(code, arg<std::string>(inv, "code"));
    CV_TRY(state, arg<std::string>(inv, "state"));
    Json payload = Json::object();
    payload["code"] = code;
    payload["state"] = state;
    return emit_result(inv.app->emit("oauth-callback", payload));
}

Expected<Json> emit_oauth_error(Invocation& inv) {
    CV_TRY(error, arg<std::string>(inv, "error"));
    return emit_result(inv.app->emit("oauth-error", Json(error)));
}

Expected<Json> emit_oauth_logout(Invocation& inv) { return emit_result(inv.app->emit("oauth-logout", Json())); }

constexpr std::array kCommands{
    CommandEntry{"login", &login},
    CommandEntry{"logout", &logout},
    CommandEntry{"get_auth_status", &get_auth_status},
    CommandEntry{"refresh_token", &refresh_token},
    CommandEntry{"emit_oauth_callback", &emit_oauth_callback},
    CommandEntry{"emit_oauth_error", &emit_oauth_error},
    CommandEntry{"emit_oauth_logout", &emit_oauth_logout},
};

}  // namespace

std::span<const CommandEntry> auth_commands() { return kCommands; }

}  // namespace corvanta
