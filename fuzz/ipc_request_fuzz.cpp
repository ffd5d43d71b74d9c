// libFuzzer target over the IPC request path and the argument decoder.
//
// Input: one flags byte, then text split at line feeds: the command name (as it appears in the
// URL path), header lines "Name: value" up to an empty line, and the body. The flags choose the
// invoke key (right or wrong), the calling window, the Origin header and the content type.
// Every request must be answered exactly once, with a known status and a JSON body; commands
// that are let through decode a set of typical parameters from the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.hpp"
#include "shell/core/args.hpp"
#include "shell/ipc/router.hpp"
#include "shell/core/log.hpp"
#include "shell/ipc/platform_commands.hpp"

namespace {

using namespace corvanta;

constexpr const char* kKey = "Fz.k3y-0123456789abc";

struct Credentials {
    std::string email;
    std::string password;
};

struct ShortcutConfig {
    std::string accelerator;
    std::string action;
    std::optional<std::string> description;
    bool enabled = false;
};

}  // namespace

namespace corvanta {
template <>
struct JsonDecode<Credentials> {
    static Expected<Credentials> decode(const Json& j) {
        return decode_record<Credentials>(j, "LoginCredentials", field("email", &Credentials::email),
                                          field("password", &Credentials::password));
    }
};
template <>
struct JsonDecode<ShortcutConfig> {
    static Expected<ShortcutConfig> decode(const Json& j) {
        return decode_record<ShortcutConfig>(
            j, "ShortcutConfig", field("accelerator", &ShortcutConfig::accelerator),
            field("action", &ShortcutConfig::action), field("description", &ShortcutConfig::description),
            field("enabled", &ShortcutConfig::enabled));
    }
};
}  // namespace corvanta

namespace {

// Decodes the usual kinds of parameters; the outcome texts go back as the answer.
Json decode_everything(Invocation& inv) {
    Json out = Json::array();
    auto note = [&](const auto& result) {
        out.push_back(result ? Json("ok") : Json(result.error()));
    };
    note(arg<bool>(inv, "alwaysOnTop"));
    note(opt_arg<std::string>(inv, "context"));
    note(arg<std::vector<uint8_t>>(inv, "audioData"));
    note(arg<int64_t>(inv, "fromTs"));
    note(opt_arg<uint32_t>(inv, "silenceThresholdMs"));
    note(opt_arg<int32_t>(inv, "x"));
    note(opt_arg<double>(inv, "threshold"));
    note(arg<Json>(inv, "insights"));
    note(arg<std::vector<std::string>>(inv, "paths"));
    note(arg<Credentials>(inv, "credentials"));
    note(opt_arg<ShortcutConfig>(inv, "config"));
    return out;
}

void answer(Invocation&& inv, Reply&& reply) {
    Invocation local = std::move(inv);
    if (local.command.size() % 7 == 3) return;  // some commands drop their reply unanswered
    reply.resolve(decode_everything(local));
}

// A platform entry answers in place, as the platform services' cheap bodies do; some throw.
const CommandEntry* lookup(std::string_view name) {
    static const CommandEntry entry{"plugin:fuzz|any",
                                    [](Invocation& inv) -> Expected<Json> {
                                        if (inv.command.size() % 7 == 3) throw std::runtime_error("thrown");
                                        return decode_everything(inv);
                                    },
                                    Pool::Caller};
    return name.size() % 5 == 0 ? nullptr : &entry;
}

const ipc::Router& router() {
    static const ipc::Router* r = [] {
        log::LoggerOptions quiet;
        quiet.to_stdout = false;
        log::install(std::make_shared<log::Logger>(quiet));
        auto tables = build_permission_tables("http://localhost:1420/");
        if (!tables) std::abort();
        ipc::RouterOptions o;
        o.invoke_key = kKey;
        o.interface_origin = "http://localhost:1420/";
        o.permissions = *tables;
        o.max_body_bytes = 64 * 1024;
        o.inline_decode_bytes = SIZE_MAX;  // answer synchronously
        o.platform_lookup = lookup;
        o.command_handler = [](Invocation&& inv, Reply&& reply) {
            if (inv.command.size() % 3 == 0) return false;
            answer(std::move(inv), std::move(reply));
            return true;
        };
        return new ipc::Router(std::move(o));
    }();
    return *r;
}

std::string_view next_line(std::string_view& rest) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    ipc::Request request;
    request.method = (flags & 0x40) ? "GET" : "POST";
    request.uri = "ipc://localhost/" + std::string(next_line(rest));
    if (!(flags & 0x01)) request.headers.push_back({"X-Invoke-Key", (flags & 0x02) ? "Fz.k3y-0123456789abd" : kKey});
    if (flags & 0x04) request.headers.push_back({"Content-Type", "application/octet-stream"});
    else request.headers.push_back({"Content-Type", "application/json"});
    switch ((flags >> 3) & 0x03) {
        case 0: request.headers.push_back({"Origin", "http://localhost:1420"}); break;
        case 1: request.headers.push_back({"Origin", "http://localhost:1421"}); break;
        case 2: break;  // no header: the webview URI decides
        default: request.headers.push_back({"Origin", "null"}); break;
    }
    for (std::string_view line = next_line(rest); !line.empty(); line = next_line(rest)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    request.body = Bytes(rest.begin(), rest.end());
    // The call payload parser (byte arrays compact, long ones decoded ahead of the reader) must
    // give what the plain reader gives, errors included.
    {
        auto compact = parse_call_json(rest);
        auto plain = parse_json_keep_duplicates(rest);
        if (compact.ok() != plain.ok()) __builtin_trap();
        if (!plain.ok() && compact.error() != plain.error()) __builtin_trap();
        if (plain.ok() && dump_json(normalize_json(*compact)) != dump_json(normalize_json(*plain))) __builtin_trap();
    }
    if (!(flags & 0x80)) request.window_label = (flags & 0x20) ? "meeting-overlay" : "main";
    request.webview_uri = "http://localhost:1420/";

    int answers = 0;
    router().handle(std::move(request), [&](ipc::Response response) {
        ++answers;
        switch (response.status) {
            case 200: case 400: case 403: case 405: case 413: break;
            default: __builtin_trap();
        }
        if (!parse_json(response.body)) __builtin_trap();
    });
    if (answers != 1) __builtin_trap();
    return 0;
}
