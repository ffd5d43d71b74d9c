// JSON helpers shared by every layer.
//
// `Json` keeps insertion order, so results come out with the key order each command declares.
// `parse_json_keep_duplicates` keeps a repeated object key as a second member (the ordered map is a
// vector underneath), so record decoding can refuse it; `normalize_json` collapses such members
// (the later value wins) before a value is handed on unread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace corvanta {

using Json = nlohmann::ordered_json;

// Parses one JSON document (trailing white space allowed). The error is the parser's message.
Expected<Json> parse_json_keep_duplicates(std::string_view text);

// Parses strictly without keeping duplicates (later value wins).
Expected<Json> parse_json(std::string_view text);

// True when `obj` (an object) holds `key` more than once.
bool has_duplicate_key(const Json& obj, std::string_view* first_duplicate = nullptr);

// Returns the last member named `key` of an object, or nullptr.
const Json* find_member(const Json& obj, std::string_view key);

// Collapses repeated keys recursively, keeping the position of the first and the value of the last.
Json normalize_json(const Json& value);

// Serialises without throwing on invalid UTF-8 (replaced by U+FFFD).
std::string dump_json(const Json& value, bool ensure_ascii = false);

}  // namespace corvanta
