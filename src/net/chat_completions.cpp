/*
 * Builds the JSON of a chat request, posts it through fetch and reduces the reply to the first
 * choice's text. The part builders feed chat_completion_request, whose result send_chat_completion
 * serialises and sends; read_chat_completion then decodes the reply through the JsonDecode
 * specialisations. Failures come back as error values whose text tells which step went wrong.
 */
#include "net/chat_completions.hpp"

#include "net/http.hpp"
#include "net/reply_json.hpp"
#include "net/settings.hpp"
#include "net/text.hpp"
#include "util/json_decode.hpp"

namespace corvanta {

using net::OpenAIChoice;
using net::OpenAIResponseMessage;
using net::OpenAIUsage;
using net::OpenAIVisionResponse;

// Inner records are specialised before the outer ones that contain them, because C++ wants an
// explicit specialisation declared before a use that would instantiate it. The error texts made
// here are replaced in read_chat_completion.
template <>
struct JsonDecode<OpenAIResponseMessage> {
    static Expected<OpenAIResponseMessage> decode(const Json& j) {
        // The body is parsed with DuplicateKeys::Keep, so a repeated key reaches this check and is
        // refused instead of one value silently winning.
        if (has_duplicate_key(j)) return err("duplicate key");
        return decode_record<OpenAIResponseMessage>(j, "OpenAIResponseMessage",
                                                    field("content", &OpenAIResponseMessage::content));
    }
};

template <>
struct JsonDecode<OpenAIChoice> {
    static Expected<OpenAIChoice> decode(const Json& j) {
        if (has_duplicate_key(j)) return err("duplicate key");
        return decode_record<OpenAIChoice>(j, "OpenAIChoice", field("message", &OpenAIChoice::message));
    }
};

template <>
struct JsonDecode<OpenAIUsage> {
    static Expected<OpenAIUsage> decode(const Json& j) {
        if (has_duplicate_key(j)) return err("duplicate key");
        return decode_record<OpenAIUsage>(j, "OpenAIUsage", field("prompt_tokens", &OpenAIUsage::prompt_tokens),
                                          field("completion_tokens", &OpenAIUsage::completion_tokens),
                                          field("total_tokens", &OpenAIUsage::total_tokens));
    }
};

template <>
struct JsonDecode<OpenAIVisionResponse> {
    static Expected<OpenAIVisionResponse> decode(const Json& j) {
        if (has_duplicate_key(j)) return err("duplicate key");
        return decode_record<OpenAIVisionResponse>(j, "OpenAIVisionResponse",
                                                   field("choices", &OpenAIVisionResponse::choices),
                                                   field("usage", &OpenAIVisionResponse::usage));
    }
};

namespace net {

namespace {
constexpr std::string_view kDecodeError = "error decoding response body";
}

Json chat_text_part(std::string text) {
    Json part = Json::object();
    part["type"] = "text";
    part["text"] = std::move(text);
    return part;
}

Json chat_image_part(std::string url, std::string detail) {
    Json image = Json::object();
    image["url"] = std::move(url);
    image["detail"] = std::move(detail);
    Json part = Json::object();
    part["type"] = "image_url";
    part["image_url"] = std::move(image);
    return part;
}

Json chat_completion_request(std::string model, Json content_parts) {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content_parts);
    Json request = Json::object();
    request["model"] = std::move(model);
    request["messages"] = Json::array({std::move(message)});
    request["max_tokens"] = 1000u;
    return request;
}

// Malformed JSON and a record of the wrong shape end in the same fixed text, so no fragment of the
// body enters the error.
Expected<OpenAIVisionResponse> read_chat_completion(std::string_view body) {
    auto value = parse_reply_json(body, DuplicateKeys::Keep);
    if (!value) return err(std::string(kDecodeError));
    auto response = JsonDecode<OpenAIVisionResponse>::decode(*value);
    if (!response) return err(std::string(kDecodeError));
    return response;
}

Expected<std::string> send_chat_completion(std::string_view key, const Json& request,
                                           std::string_view no_choice_message) {
    ServiceSettings settings = service_settings();
    // Trailing slashes are dropped, so a base ending in none, one or two of them joins the path
    // with a single slash.
    std::string base = settings.chat_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();

    Request http;
    http.method = Method::Post;
    http.url = base + "/v1/chat/completions";
    http.headers.push_back(Header{"Authorization", "Bearer " + std::string(key)});
    http.headers.push_back(Header{"Content-Type", "application/json"});
    http.raw_body = dump_json(request);
    http.timeouts.connect = settings.chat_connect_timeout;
    http.timeouts.total = settings.chat_timeout;
    // A 3xx reply is therefore final, fails the success check below and is reported as an API
    // error.
    http.redirects = Redirects::Refuse;

    Result result = fetch(http);
    if (!result.has_response()) return err(redact("OpenAI API request failed: " + result.failure().description, key));
    const Response& response = result.response();
    if (!response.head.success()) {
        std::string body;
        // An error body that could not be read whole is left out; the message then ends after the
        // colon.
        if (!response.body_error) body = decode_body_text(response.body, response.head.header("Content-Type"));
        return err(redact("OpenAI API error: " + body, key));
    }
    // Checked after the status, so a 500 with a broken body is still an API error, while a 200 cut
    // off midway is a parse failure.
    if (response.body_error) return err(redact("Failed to parse OpenAI response: " + *response.body_error, key));
    auto reply = read_chat_completion(response.body);
    // No redact here: the error is always the fixed decode text, which holds nothing of the key.
    if (!reply) return err("Failed to parse OpenAI response: " + reply.error());
    // front() on an empty vector is undefined, so this test must come first.
    if (reply->choices.empty()) return err(std::string(no_choice_message));
    return std::move(reply->choices.front().message.content);
}

}  // namespace net
}  // namespace corvanta
