#pragma once

// Shared by the fuzz targets of JSON records: a decoder may refuse, never crash, and whatever it
// accepts must encode again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Support/Json.hpp"

namespace zd::fuzz {

inline std::optional<Json> parseJson(const std::uint8_t* data, std::size_t size) {
    try {
        return json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

template <class T>
std::optional<T> tryDecode(const Json& j) {
    try {
        auto v = json::decode<T>(j);
        (void)json::dumpPretty(json::encode(v));
        return v;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace zd::fuzz
