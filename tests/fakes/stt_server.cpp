/*
 * Answers loopback requests with replies chosen by a test. The HTTP library calls handle(), which
 * reads and records the request, runs the current script on it and passes the resulting Reply to
 * deliver(), where delays, stalls and cuts are applied. One mutex guards the script, the recorded
 * requests and the stopping flag, since handlers run on other threads than the test. SilentServer
 * and closed_port() cover the cases where no HTTP exchange takes place, using raw sockets.
 */
#include "fakes/stt_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fakes/stt_test_tls.hpp"

namespace fakes {

// A missing header and one sent with an empty value both give an empty string; has_header() tells
// them apart. A repeated header yields just one of its values.
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> RecordedRequest::part_names() const {
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    return names;
}

// The pointer refers into this request's own parts, so the request must outlive it: keep the
// result of last_request() in a variable before calling this. With duplicate names the first part
// wins.
const RecordedPart* RecordedRequest::part(const std::string& name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

FakeServer::FakeServer(const TestTls* tls) : tls_(tls != nullptr) {
    if (tls) server_ = std::make_unique<httplib::SSLServer>(tls->server_cert(), tls->server_key());
    else server_ = std::make_unique<httplib::Server>();
    // Until a test sets a script, requests get a default Reply: status 200 with an empty body.
    script_ = [](const RecordedRequest&) { return Reply{}; };
    server_->set_keep_alive_max_count(1);
    // Taking a content reader leaves the body unread until handle() pulls it in, which is how
    // multipart parts are seen in the order sent. GET requests pass null and no body is read.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { handle(req, res, &reader); });
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
    // Binding happens here, before the thread starts, so port_ is final by the time url() can be
    // called.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        std::fprintf(stderr, "fake server: cannot bind\n");
        std::abort();
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Polls for at most about a second (500 times 2 ms), then carries on either way.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeServer::~FakeServer() {
    {
        // Setting the flag under the mutex means a pause() that has just tested it cannot miss the
        // notification. This must come before stop() and join(), or the join would wait out any
        // long delay still running in a handler.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeServer::reply(Reply r) {
    script([r](const RecordedRequest&) { return r; });
}

void FakeServer::script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
}

// Returns a copy, so a test can walk the list while further requests are being recorded.
std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

RecordedRequest FakeServer::last_request() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void FakeServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so other requests and the getters proceed during a delay. If
    // stopping_ is already set it returns at once.
    stopping_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeServer::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.headers = req.headers;
    if (reader) {
        if (req.is_multipart_form_data()) {
            (*reader)(
                [&](const httplib::MultipartFormData& file) {
                    rec.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t n) {
                    // The library announces a part through the first callback before sending its
                    // content, possibly in several pieces, so the last part is the one to extend.
                    rec.parts.back().content.append(data, n);
                    return true;
                });
        } else {
            (*reader)([&](const char* data, size_t n) {
                rec.body.append(data, n);
                return true;
            });
        }
    }
    Script script;
    {
        // The request is stored before the reply is made, so a client that has its answer can
        // count on finding it recorded. The script is copied and run outside the lock, which lets
        // it call requests() or script() without deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back(rec);
        script = script_;
    }
    Reply r = script(rec);
    deliver(r, res);
}

void FakeServer::deliver(const Reply& r, httplib::Response& res) {
    // The head goes out only after the handler returns, so waiting here delays the status line as
    // well.
    if (r.head_delay.count() > 0) pause(r.head_delay);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    bool streamed = r.body_stall.count() > 0 || r.chunked || r.cut || r.chunk_size > 0;
    if (!streamed) {
        res.set_content(r.body, r.content_type);
        return;
    }
    // The providers below run after this function has returned, so they share ownership of the
    // body instead of pointing at a local.
    auto body = std::make_shared<std::string>(r.body);
    auto write_range = [this, r, body](std::size_t from, std::size_t to, httplib::DataSink& sink) {
        // With chunk_size 2, a range of 5 bytes is written as 2, 2 and 1. With chunk_size 0 the
        // range goes out in one write.
        std::size_t step = r.chunk_size ? r.chunk_size : (to - from);
        for (std::size_t at = from; at < to; at += step) {
            std::size_t n = std::min(step, to - at);
            if (!sink.write(body->data() + at, n)) return false;
        }
        return true;
    };
    // Rounds down: a 5-byte body stalls or is cut after 2 bytes, leaving 3 for the second half.
    std::size_t half = body->size() / 2;
    if (r.chunked) {
        res.set_chunked_content_provider(r.content_type, [this, r, body, half, write_range](size_t, httplib::DataSink& sink) {
            if (!write_range(0, half, sink)) return false;
            if (r.body_stall.count() > 0) pause(r.body_stall);
            // Returning false without sink.done() ends the connection with no final chunk, so the
            // client can tell the body is incomplete.
            if (r.cut) return false;
            if (!write_range(half, body->size(), sink)) return false;
            sink.done();
            return true;
        });
        return;
    }
    // The full size is announced as Content-Length, so a cut leaves the client short of the
    // promised bytes. One call at offset 0 writes the whole body, and a call starting elsewhere is
    // refused.
    res.set_content_provider(body->size(), r.content_type,
                             [this, r, body, half, write_range](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset != 0) return false;
                                 if (!write_range(0, half, sink)) return false;
                                 if (r.body_stall.count() > 0) pause(r.body_stall);
                                 if (r.cut) return false;
                                 return write_range(half, body->size(), sink);
                             });
}

SilentServer::SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // The kernel completes connections from the listen backlog without accept(), so clients
    // connect and then wait for an answer.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
        std::fprintf(stderr, "silent server: cannot listen\n");
        std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Binding to port 0 makes the kernel pick a free port, which is read back before the socket
// closes. Nothing reserves the port afterwards, so ask for it just before use.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace fakes
