#include "util/json.hpp"

#include <vector>

namespace corvanta {

namespace {

// SAX handler that builds an ordered_json DOM but appends repeated keys instead of overwriting.
class DuplicateKeepingBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Json root;
    std::string error;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        Json* slot = slot_for_value(Json::object());
        stack_.push_back(slot);
        return true;
    }
    bool key(string_t& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Json* slot = slot_for_value(Json::array());
        stack_.push_back(slot);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    bool put(Json v) {
        slot_for_value(std::move(v));
        return true;
    }

    Json* slot_for_value(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        // Object: append as a new member even when the key exists already.
        auto& members = *parent->get_ptr<Json::object_t*>();
        auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(members);
        vec.emplace_back(std::move(pending_key_), std::move(v));
        return &vec.back().second;
    }

    std::vector<Json*> stack_;
    std::string pending_key_;
};

}  // namespace

Expected<Json> parse_json_keep_duplicates(std::string_view text) {
    DuplicateKeepingBuilder builder;
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok) return err(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return std::move(builder.root);
}

Expected<Json> parse_json(std::string_view text) {
    auto parsed = parse_json_keep_duplicates(text);
    if (!parsed) return parsed;
    return normalize_json(*parsed);
}

bool has_duplicate_key(const Json& obj, std::string_view* first_duplicate) {
    if (!obj.is_object()) return false;
    const auto& members = *obj.get_ptr<const Json::object_t*>();
    for (auto i = members.begin(); i != members.end(); ++i) {
        for (auto j = members.begin(); j != i; ++j) {
            if (j->first == i->first) {
                if (first_duplicate) *first_duplicate = i->first;
                return true;
            }
        }
    }
    return false;
}

const Json* find_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const Json* found = nullptr;
    for (const auto& [k, v] : *obj.get_ptr<const Json::object_t*>()) {
        if (k == key) found = &v;
    }
    return found;
}

Json normalize_json(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(normalize_json(item));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [k, v] : *value.get_ptr<const Json::object_t*>()) out[k] = normalize_json(v);
        return out;
    }
    return value;
}

std::string dump_json(const Json& value, bool ensure_ascii) {
    return value.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

}  // namespace corvanta
