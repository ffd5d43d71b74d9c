/*
 * Carries out HTTP exchanges on a curl multi handle, with a deadline loop of its own in place of
 * curl's total time-out. stream runs an Exchange, which sets up the handle, drives it and sorts
 * the header blocks curl delivers until the final reply head is found; the handler then gets that
 * head and the body chunks. fetch takes the same path with a handler that collects the body in
 * memory. Curl's callbacks run inside curl_multi_perform on the calling thread, so the state they
 * share with the loop needs no lock.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "net/settings.hpp"
#include "net/text.hpp"
#include "util/ascii.hpp"

namespace corvanta::net {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Accepts the characters HTTP allows in a header name. A space, colon or line break is refused, so
// a name cannot spill into the value or start another header line.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        // strchr also matches the terminating zero of its list, so a zero byte in the name would
        // pass the first test and is refused here.
        if (!ok || c == '\0') return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Line ends are cut only at the back, where curl's header lines carry them.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Reads the bytes of one file part without copying them into the form: straight from the
// caller's bytes, or written by the part's source into the client's buffer.
struct PartCursor {
    std::span<const uint8_t> bytes;
    const PartSource* source = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;

    static size_t read(char* buffer, size_t size, size_t nitems, void* arg) {
        auto* self = static_cast<PartCursor*>(arg);
        // The smaller of the buffer's room and the bytes left: at offset 90 of 100 with room for
        // 64, n is 10. offset cannot pass size, because seek refuses larger values, so the
        // subtraction does not wrap. At the end n is 0, which tells curl that the part is
        // complete.
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size * nitems, self->size - self->offset));
        if (n > 0) {
            if (self->source)
                (*self->source)(self->offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer), n));
            else
                std::memcpy(buffer, self->bytes.data() + self->offset, n);
        }
        self->offset += n;
        return n;
    }
    // Lets curl rewind a body it must send again. Only absolute positions are taken; one equal to
    // size is valid and makes the next read return 0.
    static int seek(void* arg, curl_off_t offset, int origin) {
        auto* self = static_cast<PartCursor*>(arg);
        if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > self->size)
            return CURL_SEEKFUNC_CANTSEEK;
        self->offset = static_cast<uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// One exchange: the handle, its callbacks and the state they share.
class Exchange {
public:
    // Keeps references, so request and handler must outlive the exchange. An object serves for one
    // run(): head_done_, stopped_ and received_ are not reset.
    Exchange(const Request& request, StreamHandler& handler) : request_(request), handler_(handler) {}

    // Sets up the handle, lets drive() do the transfer and returns its verdict. A refused header
    // is found before any handle exists and reported as NoHead, which fetch turns into a Send
    // failure. The unique_ptr locals release whatever was created when a step returns early.
    StreamResult run() {
        global_init();
        for (const auto& h : request_.headers) {
            if (!is_token(h.name) || !is_valid_header_value(h.value))
                return {StreamResult::Status::NoHead, "invalid header value"};
        }
        EasyHandle easy(curl_easy_init());
        MultiHandle multi(curl_multi_init());
        if (!easy || !multi) return {StreamResult::Status::ClientFailed, "failed to initialise the HTTP client"};
        CURL* e = easy.get();

        ServiceSettings settings = service_settings();
        curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
        // Without this curl may use signals for its time-outs, which does not suit a process with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request_.redirects == Redirects::Follow ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        // Through a proxy tunnel, the proxy's own 200 reply to CONNECT would otherwise reach
        // on_header and be taken for the final head.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        // Only the connect limit goes to curl; drive() watches the others.
        if (request_.timeouts.connect.count() > 0)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.timeouts.connect.count()));
        // A configured file replaces the default certificate bundle, and clearing the directory
        // keeps a default one from adding to it.
        if (!settings.ca_file.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }

        HeaderList headers;
        auto append = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(headers.get(), line.c_str());
            // curl returns the head of the list, which after the first append is the pointer
            // already held. Resetting without releasing first would free the very list just
            // extended. On null the old list is untouched and still owned.
            if (next) {
                (void)headers.release();
                headers.reset(next);
            }
            return next != nullptr;
        };
        for (const auto& h : request_.headers) {
            if (!append(h.name + ": " + h.value)) return {StreamResult::Status::ClientFailed, "out of memory"};
        }
        // An empty Expect header keeps curl from waiting for "100 Continue" on large bodies.
        if (!append("Expect:")) return {StreamResult::Status::ClientFailed, "out of memory"};
        // curl keeps the pointer and does not copy the list, so headers has to live until the
        // transfer is over.
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

        MimeHandle mime;
        std::vector<PartCursor> cursors;
        // For a POST a non-empty form wins over raw_body; a GET uses neither.
        if (request_.method == Method::Post) {
            if (!request_.form.empty()) {
                mime.reset(curl_mime_init(e));
                if (!mime) return {StreamResult::Status::ClientFailed, "out of memory"};
                // curl holds the address of each cursor. Without the reserve a growing vector
                // would move them and leave curl with dangling pointers.
                cursors.reserve(request_.form.size());
                for (const auto& p : request_.form) {
                    curl_mimepart* part = curl_mime_addpart(mime.get());
                    if (!part) return {StreamResult::Status::ClientFailed, "out of memory"};
                    curl_mime_name(part, p.name.c_str());
                    if (p.is_file) {
                        if (p.source)
                            cursors.push_back(PartCursor{{}, &p.source, p.source_size, 0});
                        else
                            cursors.push_back(PartCursor{p.bytes, nullptr, p.bytes.size(), 0});
                        // The size given here lets curl know the body's length before sending. The
                        // null free callback leaves the cursors to the vector.
                        curl_mime_data_cb(part, static_cast<curl_off_t>(cursors.back().size), &PartCursor::read,
                                          &PartCursor::seek, nullptr, &cursors.back());
                        curl_mime_filename(part, p.file_name.c_str());
                        curl_mime_type(part, p.content_type.c_str());
                    } else {
                        curl_mime_data(part, p.text.data(), p.text.size());
                    }
                }
                curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
            } else {
                // curl reads the body in place, so it must stay alive: it lives in the request or
                // in empty_. The explicit size allows zero bytes inside it, and a missing raw_body
                // becomes a POST of length 0.
                const std::string& body = request_.raw_body ? *request_.raw_body : empty_;
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
            }
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }

        if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
            return {StreamResult::Status::ClientFailed, "failed to initialise the HTTP client"};
        StreamResult result = drive(multi.get());
        // Detached before returning, because the locals are destroyed in reverse order, the multi
        // handle ahead of the easy one.
        curl_multi_remove_handle(multi.get(), e);
        return result;
    }

private:
    // Alternates curl_multi_perform, which moves the data and runs the callbacks, with a wait for
    // socket activity, until the transfer ends, curl fails or a deadline passes. The outcome is
    // then chosen in a fixed order, the handler's stop first.
    StreamResult drive(CURLM* multi) {
        start_ = Clock::now();
        const Timeouts& t = request_.timeouts;
        std::optional<std::string> multi_error;
        bool timed_out = false;
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                multi_error = curl_multi_strerror(mc);
                break;
            }
            // Tested before the deadline, so a transfer that ends in this very pass counts as
            // finished even when its time is up.
            if (running == 0) break;
            // The earliest active limit wins and is worked out anew in each pass, since the head
            // limit gives way to the body limit once head_done_ is set. With total 60 s and head
            // 10 s, the deadline is 10 s after the start, then 60 s after it once the head is in.
            std::optional<Clock::time_point> deadline;
            auto consider = [&](Clock::time_point at) {
                if (!deadline || at < *deadline) deadline = at;
            };
            if (t.total.count() > 0) consider(start_ + t.total);
            if (!head_done_ && t.head.count() > 0) consider(start_ + t.head);
            if (head_done_ && t.body.count() > 0) consider(head_time_ + t.body);
            Clock::time_point now = Clock::now();
            if (deadline && now >= *deadline) {
                timed_out = true;
                break;
            }
            int wait_ms = 1000;
            if (deadline) {
                // Rounding up keeps a remainder below one millisecond from becoming a wait of 0:
                // 0.3 ms gives 1, while 2500 ms is cut to 1000 and the loop looks again.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
                wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
            }
            curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        }

        // The same fault is NoHead before the final reply head and BodyFailed after it; fetch
        // returns a Failure for the first and a Response with body_error for the second.
        auto failed = [&](std::string description) {
            return StreamResult{head_done_ ? StreamResult::Status::BodyFailed : StreamResult::Status::NoHead,
                                std::move(description)};
        };
        // A refusing callback also makes curl report an error, so the stop has to be recognised
        // before curl's own result is read.
        if (stopped_) return {StreamResult::Status::Stopped, {}};
        if (timed_out) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
            return failed(fmt::format("operation timed out after {} milliseconds with {} bytes received", elapsed,
                                      received_));
        }
        if (multi_error) return failed(*multi_error);
        CURLcode code = CURLE_OK;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        // The buffer holds curl's detailed text; if it is empty, the general text for the code is
        // used.
        if (code != CURLE_OK) return failed(error_[0] ? std::string(error_) : std::string(curl_easy_strerror(code)));
        if (!head_done_) return failed("no reply head received");
        return {StreamResult::Status::Complete, {}};
    }

    // Gets one header line at a time, from interim 1xx replies and redirects as well as the final
    // reply. Returning a count other than n aborts the transfer.
    static size_t on_header(char* data, size_t size, size_t nitems, void* arg) {
        auto* self = static_cast<Exchange*>(arg);
        std::size_t n = size * nitems;
        if (self->head_done_) return n;  // trailers
        std::string_view line(data, n);
        // A status line opens a new block and discards the headers of the one before, so those of
        // a redirect do not mix with the final ones.
        if (line.substr(0, 5) == "HTTP/") {
            self->block_headers_.clear();
            self->block_status_ = 0;
            std::size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                // "HTTP/1.1 404 Not Found" gives "404". Without a readable number block_status_
                // stays 0, and end_of_block() treats the block as the final head.
                std::string_view code = line.substr(sp + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), self->block_status_);
            }
            return n;
        }
        std::string_view content = trim(line);
        if (content.empty()) {
            if (!self->end_of_block()) {
                self->stopped_ = true;
                return 0;
            }
            return n;
        }
        // A line that starts with a blank continues the previous value: "a" followed by " b" is
        // stored as "a b".
        if ((line.front() == ' ' || line.front() == '\t') && !self->block_headers_.empty()) {
            self->block_headers_.back().value += ' ';
            self->block_headers_.back().value += content;
            return n;
        }
        std::size_t colon = content.find(':');
        if (colon == std::string_view::npos) return n;
        self->block_headers_.push_back(
            Header{std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
        return n;
    }

    // The end of one header block; false when the handler stops the exchange.
    bool end_of_block() {
        // Interim replies and redirects that curl will follow are passed over. A 3xx without a
        // Location has nowhere to go and is the final head.
        long s = block_status_;
        if (s >= 100 && s <= 199) return true;
        if (request_.redirects == Redirects::Follow && s >= 300 && s <= 399) {
            for (const auto& h : block_headers_)
                if (ascii_iequals(h.name, "Location")) return true;  // the client follows it
        }
        head_done_ = true;
        head_time_ = Clock::now();
        head_.status = s;
        head_.headers = std::move(block_headers_);
        bool chunked = false;
        for (const auto& h : head_.headers)
            if (ascii_iequals(h.name, "Transfer-Encoding")) chunked = true;
        // A Transfer-Encoding header voids the announced length. Otherwise the whole value must be
        // digits that fit 64 bits: "1024" is taken, while "1024, 1024" or an empty value leaves
        // content_length unset.
        if (!chunked) {
            std::string length = head_.header("Content-Length");
            uint64_t v = 0;
            auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), v);
            if (!length.empty() && ec == std::errc() && end == length.data() + length.size()) head_.content_length = v;
        }
        return handler_.on_head(head_);
    }

    static size_t on_write(char* data, size_t size, size_t nitems, void* arg) {
        auto* self = static_cast<Exchange*>(arg);
        std::size_t n = size * nitems;
        self->received_ += n;
        if (!self->handler_.on_data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n))) {
            self->stopped_ = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }

    const Request& request_;
    StreamHandler& handler_;
    const std::string empty_;
    char error_[CURL_ERROR_SIZE] = {};
    Clock::time_point start_{};
    Clock::time_point head_time_{};
    long block_status_ = 0;
    std::vector<Header> block_headers_;
    // Set by the final head. From then on header lines are trailers, the body limit applies and
    // failures become BodyFailed.
    bool head_done_ = false;
    bool stopped_ = false;
    uint64_t received_ = 0;
    ResponseHead head_;
};

// Collects the reply in memory up to a cap.
class BufferingHandler : public StreamHandler {
public:
    explicit BufferingHandler(std::size_t cap) : cap_(cap) {}
    bool on_head(const ResponseHead& head) override {
        head_ = head;
        return true;
    }
    bool on_data(std::span<const uint8_t> chunk) override {
        // A chunk is taken whole or not at all: with a cap of 10 and 8 bytes held, a chunk of 4 is
        // refused and the body stays at 8, while a chunk of 2 still fits.
        if (body_.size() + chunk.size() > cap_) {
            over_cap_ = true;
            return false;
        }
        body_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    }

    std::size_t cap_;
    ResponseHead head_;
    std::string body_;
    bool over_cap_ = false;
};

}  // namespace

FormPart FormPart::text_part(std::string name, std::string value) {
    FormPart p;
    p.name = std::move(name);
    p.text = std::move(value);
    return p;
}

FormPart FormPart::file_part(std::string name, std::span<const uint8_t> bytes, std::string file_name,
                             std::string content_type) {
    FormPart p;
    p.name = std::move(name);
    p.bytes = bytes;
    p.is_file = true;
    p.file_name = std::move(file_name);
    p.content_type = std::move(content_type);
    return p;
}

FormPart FormPart::file_part(std::string name, PartSource source, uint64_t size, std::string file_name,
                             std::string content_type) {
    FormPart p;
    p.name = std::move(name);
    p.source = std::move(source);
    p.source_size = size;
    p.is_file = true;
    p.file_name = std::move(file_name);
    p.content_type = std::move(content_type);
    return p;
}

// A missing header and one with an empty value look the same to the caller.
std::string ResponseHead::header(std::string_view name) const {
    std::string found;
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) found = h.value;
    return found;
}

std::string ResponseHead::status_line() const { return fmt::format("{} {}", status, reason_phrase(status)); }

// The views point at string literals and stay valid for good. A code outside the table, such as
// 520, makes status_line() give "520 <unknown status code>".
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

StreamResult stream(const Request& request, StreamHandler& handler) {
    Exchange exchange(request, handler);
    return exchange.run();
}

Result fetch(const Request& request) {
    std::size_t cap = request.max_body_bytes ? request.max_body_bytes : service_settings().max_reply_bytes;
    BufferingHandler handler(cap);
    StreamResult r = stream(request, handler);
    switch (r.status) {
        case StreamResult::Status::ClientFailed: return Failure{FailureStage::Client, std::move(r.description)};
        case StreamResult::Status::NoHead: return Failure{FailureStage::Send, std::move(r.description)};
        default: break;
    }
    Response response;
    response.head = std::move(handler.head_);
    response.body = std::move(handler.body_);
    // A body over the cap arrives here as Stopped with no description, so the flag supplies the
    // text. The chunks accepted before it stay in body beside the error.
    if (handler.over_cap_) response.body_error = fmt::format("reply body larger than {} bytes", cap);
    else if (r.status == StreamResult::Status::BodyFailed) response.body_error = std::move(r.description);
    return response;
}

}  // namespace corvanta::net
