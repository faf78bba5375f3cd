#pragma once

// A BGRA picture of the screen into the 4:2:0 layouts the encoders take, BT.709 in video range,
// each chroma sample the mean of its 2 × 2 block (the last column or row doubled for an odd
// side). Each pair of rows is read once for its luma and its chroma. Plain integer arithmetic the
// compiler vectorises, with a wider build where the processor has one.

#include <cstddef>
#include <cstdint>

#include "VideoCore/PackedScaler.hpp"
#include "VideoCore/PixelBuffer.hpp"

namespace zd::video {

// Three planes: luma, then Cb and Cr at half the size each way (rounded up).
void convertToI420(const PackedImage& picture, std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* cb,
                   std::size_t cbStride, std::uint8_t* cr, std::size_t crStride);
// Two planes: luma, then Cb and Cr interleaved.
void convertToNV12(const PackedImage& picture, std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                   std::size_t chromaStride);
// Into a picture of the same size, in its layout; false for another size.
bool convertInto(const PackedImage& picture, VideoPicture& target);

inline PackedImage packedImageOf(const PixelBuffer& p) {
    return {p.data(), p.width(), p.height(), p.bytesPerRow()};
}

}  // namespace zd::video
