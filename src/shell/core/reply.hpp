// The reply handle of one interface call. Answered exactly once: resolve with a JSON value or
// reject with a message (sent as a JSON string). A handle dropped unanswered rejects, so no
// call is ever left pending. Callable from any thread; the shell finishes on the main thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "util/json.hpp"

namespace corvanta {

class Reply {
public:
    // ok: true to resolve, false to reject; body: the JSON text of the value or of the message.
    using Finish = std::function<void(bool ok, std::string body_json)>;

    Reply() = default;
    explicit Reply(Finish finish) : finish_(std::move(finish)) {}
    Reply(Reply&& other) noexcept : finish_(std::exchange(other.finish_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept {
        if (this != &other) {
            drop();
            finish_ = std::exchange(other.finish_, nullptr);
        }
        return *this;
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { drop(); }

    void resolve(const Json& value) {
        if (auto f = std::exchange(finish_, nullptr)) f(true, dump_json(value));
    }
    // Resolves with JSON text that the caller has already written (and checked).
    void resolve_json_text(std::string json_text) {
        if (auto f = std::exchange(finish_, nullptr)) f(true, std::move(json_text));
    }
    void reject(const std::string& message) {
        if (auto f = std::exchange(finish_, nullptr)) f(false, dump_json(Json(message)));
    }
    bool answered() const { return !finish_; }

private:
    void drop() {
        if (finish_) reject("the command ended without an answer");
    }
    Finish finish_;
};

}  // namespace corvanta
