#pragma once

// Scaling of 4-byte pixels with libswscale's high-quality filter, the pixel layout kept as it is
// (no colour conversion: every channel, alpha too, is resampled like the others). Each thread keeps
// the scaler contexts of the last few size pairs it used.

#include <cstddef>
#include <cstdint>

namespace zd::video {

enum class PackedLayout { bgra, rgba };

struct PackedImage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

struct PackedTarget {
    std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

// False when the scaler refuses the sizes or fails.
bool scalePacked(PackedLayout layout, const PackedImage& source, const PackedTarget& target);

}  // namespace zd::video
