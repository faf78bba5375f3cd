#pragma once

// How a video session gets its encoder: one per picture size, made when the size changes. The
// service makes HardwareEncoders; tests script their own.

#include <functional>
#include <memory>

#include "VideoCore/HardwareEncoder.hpp"

namespace zd::video {

class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // As HardwareEncoder::encode: the completion runs exactly once, on any thread.
    virtual void encode(PixelBuffer pixels, std::uint64_t sequence, HardwareEncoder::Completion completion) = 0;
};

// An encoder for the size, or none (or a throw) when none can be had.
using FrameEncoderFactory = std::function<std::unique_ptr<FrameEncoder>(int width, int height)>;

// HardwareEncoders under the environment's encoder policy.
FrameEncoderFactory hardwareEncoders();

}  // namespace zd::video
