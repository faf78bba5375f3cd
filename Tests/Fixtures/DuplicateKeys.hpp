#pragma once

// A JSON document that a reader takes, given one more time its first key, first with another
// value: a reader that keeps the last value would still take it.

#include <stdexcept>
#include <string>
#include <string_view>

#include "Support/Json.hpp"

namespace zd::testing {

// `object` is compact JSON text of an object with at least one key; `firstValue` JSON text.
inline std::string withFirstKeyTwice(std::string_view object, std::string_view firstValue = "null") {
    const auto parsed = nlohmann::ordered_json::parse(object);
    if (!parsed.is_object() || parsed.empty()) throw std::invalid_argument("not an object with a key");
    const std::string key = nlohmann::json(parsed.begin().key()).dump();
    const auto brace = object.find('{');
    return std::string(object.substr(0, brace + 1)) + key + ":" + std::string(firstValue) + "," +
           std::string(object.substr(brace + 1));
}

}  // namespace zd::testing
