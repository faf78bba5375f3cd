#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

using Data = std::vector<std::uint8_t>;

// Standard alphabet with '=' padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);
inline std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Strict: length a multiple of 4, padding only at the end, no blanks, unused bits zero.
std::optional<Data> base64Decode(std::string_view text);

inline Data dataFrom(std::string_view s) { return Data(s.begin(), s.end()); }
inline std::string stringFrom(std::span<const std::uint8_t> d) { return std::string(d.begin(), d.end()); }

}  // namespace zd
