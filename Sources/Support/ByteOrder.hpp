#pragma once

// Big-endian (network order) integers in byte buffers, as the wire formats lay them out.

#include <cstdint>
#include <string_view>

#include "Support/Base64.hpp"

namespace zd {

inline void putU16(Data& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
inline void putU32(Data& out, std::uint32_t v) {
    putU16(out, static_cast<std::uint16_t>(v >> 16));
    putU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}
inline std::uint16_t readU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t readU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A 4-byte big-endian length followed by the body.
inline Data lengthPrefixed(std::string_view body) {
    Data out;
    out.reserve(4 + body.size());
    putU32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace zd
