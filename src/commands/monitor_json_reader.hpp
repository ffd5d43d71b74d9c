// The strict reader of one response line of the monitor daemon: a JSON text read value by value
// into the records the caller names, with the reader's exact error texts and their positions
// (" at line 1 column C"). Nesting is bounded (127 open arrays and objects). A reader belongs to
// one thread; it holds no state beyond its position in the text it was given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta::monitor {

// Errors made without a position (missing and duplicate fields, wrong lengths, wrong kinds of
// values) are of the kind Unpositioned; JsonReader::fix gives them the position of the value that
// contains them, as the reader leaves it.
inline Error unpositioned(std::string message) { return err(ErrorKind::Unpositioned, std::move(message)); }

// A number as read: unsigned when it has no sign, fraction or exponent, signed when negative,
// floating point otherwise (and for "-0" and integers outside both ranges).
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;

    // How an unexpected-value error names it ("integer `5`", "floating point `0.5`").
    std::string unexpected() const;
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    // ---- positions and errors
    Error at(std::string_view message, size_t column) const;
    Error error(std::string_view message) const { return at(message, i_); }
    Error peek_error(std::string_view message) const { return at(message, std::min(s_.size(), i_ + 1)); }
    Error fix(Error e) const;
    template <class T>
    Expected<T> fixed(Expected<T> v) const {
        if (v) return v;
        return fix(std::move(v).take_error());
    }

    // Skips white space; the character there, none at the end of the text.
    std::optional<char> ws();
    std::optional<char> peek() const {
        if (i_ >= s_.size()) return std::nullopt;
        return s_[i_];
    }
    void eat() { ++i_; }

    // Depth of open arrays and objects: at most 127.
    Expected<void> enter() {
        if (--depth_ == 0) return peek_error("recursion limit exceeded");
        return {};
    }
    void leave() { ++depth_; }

    // ---- scalars
    Expected<void> ident(std::string_view rest);

    // After the opening quote.
    Expected<std::string> string_body();

    // At '-' or a digit.
    Expected<Number> number();

    // The unexpected-kind error for a value that is not what `expected` names; consumes a
    // scalar, stops at '[' and '{'.
    Error invalid_type(std::string_view expected);

    // ---- typed values
    Expected<uint64_t> read_u64();
    Expected<int64_t> read_i64();
    Expected<double> read_f64();
    Expected<bool> read_bool();
    Expected<std::string> read_string(std::string_view expected = "a string");

    template <class T, class F>
    Expected<std::optional<T>> read_optional(F&& read) {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c == 'n') {
            eat();
            CV_TRY_VOID(ident("ull"));
            return std::optional<T>{};
        }
        CV_TRY(v, read());
        return std::optional<T>(std::move(v));
    }

    // The members of a sequence: `element` reads one value at the reader's position.
    Expected<void> sequence_elements(const std::function<Expected<void>()>& element);
    Expected<void> end_seq();
    Expected<void> end_map();
    Expected<void> object_colon();

    // The next key of an object, or nullopt at its end (the brace is left unread).
    Expected<std::optional<std::string>> next_key(bool& first);

    template <class T, class F>
    Expected<std::vector<T>> read_list(F&& read) {
        auto c = ws();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c != '[') return invalid_type("a sequence");
        CV_TRY_VOID(enter());
        eat();
        std::vector<T> out;
        auto ret = sequence_elements([&]() -> Expected<void> {
            CV_TRY(v, read());
            out.push_back(std::move(v));
            return {};
        });
        leave();
        auto end = end_seq();
        if (!ret) return fix(std::move(ret).take_error());
        if (!end) return std::move(end).take_error();
        return out;
    }

    // Any JSON value, kept as a tree (a repeated key keeps its first place and its last value).
    Expected<Json> read_any();

    size_t position() const { return i_; }

private:
    Expected<uint32_t> hex4();

    // After "\u".
    Expected<uint32_t> unicode_escape();

    static void append_utf8(std::string& out, uint32_t cp);

    bool digit_at(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

    std::string_view s_;
    size_t i_ = 0;
    int depth_ = 128;
};

}  // namespace corvanta::monitor
