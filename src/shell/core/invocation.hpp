// One interface call as a command's task owns it, and the command table entry type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shell/core/app.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta {

struct GrantEntry;  // config/permissions.hpp
class Reply;        // shell/core/reply.hpp

using Bytes = std::vector<uint8_t>;

struct Payload {
    std::variant<Json, Bytes> body = Json::object();

    bool is_bytes() const { return body.index() == 1; }
    const Json& json() const { return std::get<0>(body); }
    const Bytes& bytes() const { return std::get<1>(body); }
};

struct Invocation {
    std::string command;
    Payload payload;
    std::string window_label;  // the window that contains the calling webview
    App* app = nullptr;
    // The permission grant's entries that admitted this call (platform commands; empty for the
    // system's own), for the services whose checks use the call's command scopes.
    std::vector<const GrantEntry*> granted;
    // A command whose result is large and already written as JSON text may put the text here
    // and return any value: the call then resolves with this text as it stands.
    std::optional<std::string> result_json_text;
};

// A command body: decodes its parameters from the invocation and does its work.
// The value resolves the call (JSON null for no value); an error rejects it with its text.
using CommandFn = Expected<Json> (*)(Invocation& inv);
// A body that carries state of its own: a platform service's closure.
using ServiceBody = std::function<Expected<Json>(Invocation& inv)>;
// A body that takes the call's reply and answers it itself, from any thread, when its work ends
// (a D-Bus call whose reply comes later holds no thread while it waits).
using AnsweringBody = std::function<void(Invocation&& inv, Reply&& reply)>;

// The body of a table entry: a plain function (the interface commands, whose tables are constant)
// or a closure owned by the table that holds the entry (the platform commands). Two pointers, so
// a table of entries can still be a constant expression.
class CommandBody {
public:
    // From a function, or a lambda without captures; null gives an empty body.
    template <class F>
        requires std::is_convertible_v<F, CommandFn>
    constexpr CommandBody(F fn) : fn_(fn) {}
    // From a closure that outlives this body.
    explicit CommandBody(const ServiceBody* closure) : closure_(closure) {}
    // From a closure that answers the call itself, later (see `AnsweringBody`).
    explicit CommandBody(const AnsweringBody* answering) : answering_(answering) {}

    Expected<Json> operator()(Invocation& inv) const { return fn_ ? fn_(inv) : (*closure_)(inv); }
    explicit operator bool() const { return fn_ || closure_ || answering_; }
    // The closure of a body that takes the reply, or nullptr for a body whose value answers.
    const AnsweringBody* answering() const { return answering_; }

private:
    CommandFn fn_ = nullptr;
    const ServiceBody* closure_ = nullptr;
    const AnsweringBody* answering_ = nullptr;
};

// Where a call's body runs.
enum class Pool : uint8_t {
    Caller,    // on the thread that received the call (cheap bodies only)
    Worker,    // ordinary commands
    Blocking,  // short calls that wait (dialog hand-overs, main-thread getters and setters, stops)
    Exchange,  // long exchanges with outside services (speech-to-text, chat, model download, daemon)
    Main,      // on the main thread (bodies that touch widgets): in place when the call arrives
               // there, else waited for from the blocking pool
};

// One command of a table, the interface commands' and the platform services' alike.
struct CommandEntry {
    std::string_view name;
    CommandBody body;
    Pool pool = Pool::Worker;
};

}  // namespace corvanta
