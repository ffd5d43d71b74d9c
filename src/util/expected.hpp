// A value or an error. Errors in this program travel as the human-readable strings the interface
// shows, so an error's message is what every boundary (a command's result, an event, a log record)
// passes on. Inside, an error may also carry its cause for the code that decides on it: the errno
// of a failed system call, or a kind; these never change the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvanta {

// What an error is, where code decides on more than "it failed".
enum class ErrorKind : uint8_t {
    Other,
    // A reader's error that does not know its place in the text yet: the reader of the enclosing
    // value adds the position.
    Unpositioned,
    // A path that names something other than a regular file (a device, a pipe, a socket).
    NotRegularFile,
};

struct Error {
    std::string message;
    int os_errno = 0;  // the errno of the system call that failed; 0 when the cause is not one
    ErrorKind kind = ErrorKind::Other;
};

inline Error err(std::string message) { return Error{std::move(message)}; }
inline Error err(ErrorKind kind, std::string message) { return Error{std::move(message), 0, kind}; }

template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    // The whole error, its cause included.
    const Error& failure() const { return std::get<1>(v_); }
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return e_->message; }
    const Error& failure() const { return *e_; }
    Error take_error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

// Propagates the error of an Expected expression out of the calling function.
#define CV_TRY(var, expr)                                  \
    auto var##_result_ = (expr);                           \
    if (!var##_result_) return std::move(var##_result_).take_error(); \
    auto var = std::move(var##_result_).value()

#define CV_TRY_VOID(expr)                                  \
    do {                                                   \
        auto cv_result_ = (expr);                          \
        if (!cv_result_) return std::move(cv_result_).take_error(); \
    } while (0)

}  // namespace corvanta
