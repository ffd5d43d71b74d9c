// A value or an error message. Errors in this program travel as the human-readable
// strings the interface shows, so the error side is always a std::string.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvanta {

struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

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
