// The chat-completions client: one POST of a request with one user message to
// <chat base>/v1/chat/completions with a bearer key, the first choice's text out.
//
// Blocks the calling thread for the exchange (a connection time-out and a total time-out from
// the settings); takes no lock; never writes a log record or a line of output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta::net {

// A text content part {type "text", text}.
Json chat_text_part(std::string text);
// An image content part {type "image_url", image_url {url, detail}}.
Json chat_image_part(std::string url, std::string detail);
// {model, messages: [{role "user", content: parts}], max_tokens 1000}.
Json chat_completion_request(std::string model, Json content_parts);

struct OpenAIResponseMessage {
    std::string content;
};
struct OpenAIChoice {
    OpenAIResponseMessage message;
};
struct OpenAIUsage {
    uint32_t prompt_tokens = 0;
    uint32_t completion_tokens = 0;
    uint32_t total_tokens = 0;
};
struct OpenAIVisionResponse {
    std::vector<OpenAIChoice> choices;
    std::optional<OpenAIUsage> usage;
};

// The strict reading of a reply body (unknown keys ignored; a repeated key, a missing required
// key or a wrong type refuses it; records also as arrays of their fields).
Expected<OpenAIVisionResponse> read_chat_completion(std::string_view body);

// The first choice's content, or one of "OpenAI API request failed: {e}", "OpenAI API error:
// {body}", "Failed to parse OpenAI response: {e}" or `no_choice_message`. The key never appears
// in a message.
Expected<std::string> send_chat_completion(std::string_view key, const Json& request,
                                           std::string_view no_choice_message);

}  // namespace corvanta::net
