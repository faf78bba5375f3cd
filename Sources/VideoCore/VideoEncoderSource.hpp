#pragma once

// How a video session gets its encoder: one per picture size, made when the size changes. The
// service makes HardwareEncoders that encode on its pool for blocking work; tests script their
// own.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "VideoCore/HardwareEncoder.hpp"

namespace zd::video {

class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // The layout the session captures pictures in for it.
    virtual VideoPicture::Layout pictureLayout() const = 0;
    // As HardwareEncoder::encode: the completion runs exactly once, on any thread.
    virtual void encode(VideoPicture picture, std::uint64_t sequence, HardwareEncoder::Completion completion) = 0;
};

// An encoder for the size, or none (or a throw) when none can be had.
using FrameEncoderFactory = std::function<std::unique_ptr<FrameEncoder>(int width, int height)>;

// HardwareEncoders under the environment's encoder policy, encoding on `work`.
FrameEncoderFactory hardwareEncoders(asio::any_io_executor work);

}  // namespace zd::video
