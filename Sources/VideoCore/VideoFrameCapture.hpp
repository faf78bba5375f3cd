#pragma once

// The two conversions between the screen-sharing framebuffer and what the iPad receives: one
// framebuffer into the encoder's picture of the encoded size, and a cursor shape into
// encoded-frame pixels. Neither keeps state between calls (beyond the scaler's per-thread
// contexts).

#include <cstdint>
#include <optional>

#include "Shared/Video/VideoGeometry.hpp"
#include "VideoCore/PackedScaler.hpp"
#include "VideoCore/PixelBuffer.hpp"

namespace zd::video::VideoFrameCapture {

// `source` is the framebuffer: geometry.sourceWidth × sourceHeight pixels of B, G, R, X bytes.
// Same size: read once, straight into a new picture in the encoder's layout (the copy and the
// colour conversion are one pass); otherwise scaled into the encoded size first. None when the
// source is not of the geometry's size, the picture cannot be made or the scaler fails.
std::optional<VideoPicture> copy(const PackedImage& source, const shared::VideoFrameGeometry& geometry,
                                 VideoPicture::Layout layout);

// The shape rescaled by the geometry's factors; unchanged without a geometry, for a geometry that
// does not scale, for the hidden shape and for a shape that is not valid. The hidden shape when
// the scaler fails.
shared::VideoCursorShape cursor(const shared::VideoCursorShape& shape,
                                const std::optional<shared::VideoFrameGeometry>& geometry);

}  // namespace zd::video::VideoFrameCapture
