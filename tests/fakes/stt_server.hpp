// A scripted loopback HTTP(S) server for the speech-to-text, chat-completions and model fakes.
// It records every request (headers, raw body, multipart parts in the order sent) and answers
// with the reply the test scripts: a status and body, a delayed head, a body that stalls after
// its first half, a chunked body, a connection cut after half of an announced body.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

class TestTls;

struct RecordedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;                // the raw body of a request that is not multipart
    std::vector<RecordedPart> parts;  // the parts of a multipart body, in order

    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    // The names of the parts, in order.
    std::vector<std::string> part_names() const;
    const RecordedPart* part(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds head_delay{0};  // wait before sending the head
    std::chrono::milliseconds body_stall{0};  // wait after the first half of the body
    bool chunked = false;                     // no Content-Length
    bool cut = false;                         // close after half of the announced body
    std::size_t chunk_size = 0;               // write the body in pieces of this size (0: whole)
};

// A reply with a status, a body and its content type.
inline Reply reply(int status, std::string body, std::string content_type = "application/json") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

class FakeServer {
public:
    using Script = std::function<Reply(const RecordedRequest&)>;

    // Plain HTTP, or HTTPS with the given certificate material.
    explicit FakeServer(const TestTls* tls = nullptr);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https for a TLS server).
    std::string url(const std::string& path = "/") const;

    void reply(Reply r);
    void script(Script s);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    RecordedRequest last_request() const;

private:
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    void deliver(const Reply& r, httplib::Response& res);
    // Sleeps unless the server is being stopped.
    void pause(std::chrono::milliseconds d);

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    Script script_;
    std::vector<RecordedRequest> requests_;
};

// A socket that listens and never accepts: connections complete, nothing is ever answered.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string url(const std::string& path = "/") const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port with nothing listening on it.
int closed_port();

}  // namespace fakes
