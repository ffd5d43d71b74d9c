// The one HTTP layer of the program, over libcurl: every outgoing request goes through it.
//
// Each call builds its own handle, runs the exchange on the calling thread and blocks that thread
// until the exchange is over (callers run on the blocking pool or on threads of their own). No
// lock of the program is taken; libcurl's global set-up runs once, on the first call.
//
// Fixed for every request: protocols http and https only; TLS checked against the system's
// certificates; no `Expect: 100-continue`; no header value with a control character (refused
// before anything is sent); redirects followed only when the request says so (never for one
// that carries credentials); the reply body of a buffered request capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanta::net {

enum class Method { Get, Post };
enum class Redirects { Refuse, Follow };

struct Header {
    std::string name;
    std::string value;
};

// Produces the bytes of a file part while it is sent: fills `out` with the part's bytes that
// start at `offset` (the range always lies within the part). Runs on the requesting thread, in
// order as a rule, but must accept any offset (the client rewinds a body it has to send again).
using PartSource = std::function<void(uint64_t offset, std::span<uint8_t> out)>;

// One part of a multipart/form-data body. A text part carries no content type of its own; a
// file part carries a file name and a content type. File bytes are not copied: they must outlive
// the request. A file part may instead name a source that writes its bytes into the client's
// send buffer as they go out, so that a body computed from other data is never held whole.
struct FormPart {
    std::string name;
    std::string text;
    std::span<const uint8_t> bytes;
    PartSource source;         // when set, `source_size` bytes from it instead of `bytes`
    uint64_t source_size = 0;
    bool is_file = false;
    std::string file_name;
    std::string content_type;

    static FormPart text_part(std::string name, std::string value);
    static FormPart file_part(std::string name, std::span<const uint8_t> bytes, std::string file_name,
                              std::string content_type);
    static FormPart file_part(std::string name, PartSource source, uint64_t size, std::string file_name,
                              std::string content_type);
};

// Limits of one exchange; zero means no limit of that kind (connect: the client's default).
struct Timeouts {
    std::chrono::milliseconds connect{0};
    std::chrono::milliseconds total{0};  // from the start to the end of the body
    std::chrono::milliseconds head{0};   // from the start to the complete reply head
    std::chrono::milliseconds body{0};   // from the reply head to the end of the body
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    // A multipart form (its length known before sending) or a raw body (set Content-Type in
    // `headers`); neither for a GET.
    std::vector<FormPart> form;
    std::optional<std::string> raw_body;
    Timeouts timeouts;
    Redirects redirects = Redirects::Refuse;
    // Cap of a buffered reply body; 0 takes the process setting.
    std::size_t max_body_bytes = 0;
};

struct ResponseHead {
    long status = 0;
    std::vector<Header> headers;
    std::optional<uint64_t> content_length;  // none for a chunked or unannounced body

    bool success() const { return status >= 200 && status <= 299; }
    // The last header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
    // "404 Not Found": the number and the standard reason phrase.
    std::string status_line() const;
};

// The reason phrase of a status code; "<unknown status code>" for codes without one.
std::string_view reason_phrase(long status);

struct Response {
    ResponseHead head;
    std::string body;
    // Set when the body could not be read whole (connection cut, time-out, over the cap).
    std::optional<std::string> body_error;
};

enum class FailureStage {
    Client,  // the client could not be created
    Send,    // the request could not be sent or no reply head arrived
};

struct Failure {
    FailureStage stage = FailureStage::Send;
    std::string description;
};

// A reply (head arrived) or a failure before the reply head.
class Result {
public:
    Result(Response r) : v_(std::move(r)) {}
    Result(Failure f) : v_(std::move(f)) {}
    bool has_response() const { return v_.index() == 0; }
    const Response& response() const { return std::get<0>(v_); }
    Response& response() { return std::get<0>(v_); }
    const Failure& failure() const { return std::get<1>(v_); }

private:
    std::variant<Response, Failure> v_;
};

// Sends the request and reads the whole reply body into memory (up to the cap).
Result fetch(const Request& request);

// Receives a streamed reply. Both calls run on the calling thread of `stream`.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    // The final reply head (after any redirects). False stops the exchange before the body.
    virtual bool on_head(const ResponseHead& head) = 0;
    // One chunk of the body as the client delivers it. False stops the exchange.
    virtual bool on_data(std::span<const uint8_t> chunk) = 0;
};

struct StreamResult {
    enum class Status {
        Complete,      // the body ended normally
        ClientFailed,  // the client could not be created
        NoHead,        // sending failed or no reply head arrived
        BodyFailed,    // the head arrived, then reading the body failed
        Stopped,       // the handler returned false
    };
    Status status = Status::Complete;
    std::string description;  // the client's description of a failure
};

// Sends the request and hands the reply to `handler` as it arrives; nothing is buffered.
StreamResult stream(const Request& request, StreamHandler& handler);

}  // namespace corvanta::net
