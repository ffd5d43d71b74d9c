// Replies of a fake chat-completions service, for the scripted loopback server.
#pragma once

#include <string>

#include "fakes/stt_server.hpp"
#include "util/json.hpp"

namespace fakes {

// A 200 reply whose first (only) choice carries `content`, with a complete usage record.
inline Reply chat_reply(const std::string& content) {
    corvanta::Json message = {{"role", "assistant"}, {"content", content}};
    corvanta::Json body = {{"id", "chatcmpl-1"},
                           {"object", "chat.completion"},
                           {"choices", corvanta::Json::array({{{"index", 0}, {"message", message}}})},
                           {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
    Reply r;
    r.body = body.dump();
    return r;
}

inline Reply json_reply(int status, const std::string& body, const std::string& type = "application/json") {
    Reply r;
    r.status = status;
    r.body = body;
    r.content_type = type;
    return r;
}

}  // namespace fakes
