#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zd {

// A UUID: read from 8-4-4-4-12 hexadecimal text in either letter case, written upper-case.
class Uuid {
public:
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Exactly 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits elsewhere.
    static std::optional<Uuid> parse(std::string_view text);
    static bool isValid(std::string_view text) { return parse(text).has_value(); }
    // Version 4 from the system's secure random source.
    static Uuid random();

    std::string string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace zd

template <>
struct std::hash<zd::Uuid> {
    std::size_t operator()(const zd::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
