// JSON helpers shared by every layer.
//
// `Json` keeps insertion order, so results come out with the key order each command declares.
// `parse_json_keep_duplicates` keeps a repeated object key as a second member (the ordered map is a
// vector underneath), so record decoding can refuse it; `normalize_json` collapses such members
// (the later value wins) before a value is handed on unread.
//
// Every parse function here is where outside JSON enters: each refuses a document nested deeper
// than kMaxJsonDepth (copying, dumping and destroying a value recurse, so depth is bounded once,
// here) and a NUL byte anywhere in the text (the reader would take it for the end of input and
// ignore what follows).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace corvanta {

using Json = nlohmann::ordered_json;

// Arrays and objects that may be open at once while reading a document.
inline constexpr std::size_t kMaxJsonDepth = 127;
inline constexpr std::string_view kJsonTooDeep = "recursion limit exceeded";
inline constexpr std::string_view kJsonNulByte = "unexpected NUL byte in JSON text";

// Parses one JSON document (trailing white space allowed). The error is the parser's message.
Expected<Json> parse_json_keep_duplicates(std::string_view text);

// As parse_json_keep_duplicates, and every non-empty array whose elements are all integers 0-255
// becomes a compact byte value (a binary Json), for the payloads of calls: byte arrays travel as
// number arrays and would otherwise cost a DOM node per byte. The argument decoders take such a
// value as a byte vector as is and read it back as the same numbers everywhere else
// (normalize_json expands it).
Expected<Json> parse_call_json(std::string_view text);

// Parses strictly without keeping duplicates (later value wins).
Expected<Json> parse_json(std::string_view text);

// Parses into a plain nlohmann::json (keys in ascending order, the later duplicate wins) within the
// same limits. The error is the parser's message.
Expected<nlohmann::json> parse_json_sorted(std::string_view text);

// True when `obj` (an object) holds `key` more than once.
bool has_duplicate_key(const Json& obj, std::string_view* first_duplicate = nullptr);

// Returns the last member named `key` of an object, or nullptr.
const Json* find_member(const Json& obj, std::string_view key);

// Collapses repeated keys recursively, keeping the position of the first and the value of the last,
// and turns compact byte values back into arrays of numbers.
Json normalize_json(const Json& value);

// Serialises without throwing on invalid UTF-8 (replaced by U+FFFD); a compact byte value is
// written as its array of numbers.
std::string dump_json(const Json& value, bool ensure_ascii = false);

// As dump_json, appended to `out` (so that a caller can write the text inside a larger one).
void dump_json_to(std::string& out, const Json& value, bool ensure_ascii = false);

}  // namespace corvanta
