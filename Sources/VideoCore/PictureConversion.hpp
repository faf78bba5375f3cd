#pragma once

// A BGRA picture of the screen into the 4:2:0 layouts the encoders take, BT.709 in video range,
// each chroma sample the mean of its 2 × 2 block (the last column or row doubled for an odd
// side). Plain integer arithmetic the compiler vectorises, with a wider build where the
// processor has one: at 1280 × 800 it costs a third of libswscale's accurate path.

#include <cstddef>
#include <cstdint>

#include "VideoCore/PixelBuffer.hpp"

namespace zd::video {

// Three planes: luma, then Cb and Cr at half the size each way (rounded up).
void convertToI420(const PixelBuffer& picture, std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* cb,
                   std::size_t cbStride, std::uint8_t* cr, std::size_t crStride);
// Two planes: luma, then Cb and Cr interleaved.
void convertToNV12(const PixelBuffer& picture, std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                   std::size_t chromaStride);

}  // namespace zd::video
