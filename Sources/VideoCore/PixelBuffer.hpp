#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace zd::video {

// A picture of the screen as the server has it: 4 bytes a pixel in the order B, G, R, A, every row
// starting on a 64-byte boundary, so the stride can be larger than width × 4. Move-only; the
// bytes past width × 4 in a row are padding nobody reads. The memory of the last few pictures
// freed is kept for the next ones of the same size: a screen's worth of fresh pages costs more
// to fault in than to fill.
class PixelBuffer {
public:
    static constexpr std::size_t rowAlignment = 64;
    static constexpr int maximumSide = 16384;

    // None for a side outside 1 to maximumSide, or when the memory cannot be had.
    static std::optional<PixelBuffer> make(int width, int height);

    PixelBuffer(PixelBuffer&&) noexcept = default;
    PixelBuffer& operator=(PixelBuffer&&) noexcept = default;
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::uint8_t* data() { return storage_.get(); }
    const std::uint8_t* data() const { return storage_.get(); }
    std::uint8_t* row(int y) { return storage_.get() + static_cast<std::size_t>(y) * bytesPerRow_; }
    const std::uint8_t* row(int y) const { return storage_.get() + static_cast<std::size_t>(y) * bytesPerRow_; }

private:
    struct Free {
        std::size_t bytes = 0;
        void operator()(std::uint8_t* p) const noexcept;
    };
    PixelBuffer(int width, int height, std::size_t bytesPerRow, std::uint8_t* storage)
        : width_(width), height_(height), bytesPerRow_(bytesPerRow),
          storage_(storage, Free{bytesPerRow * static_cast<std::size_t>(height)}) {}

    int width_ = 0;
    int height_ = 0;
    std::size_t bytesPerRow_ = 0;
    std::unique_ptr<std::uint8_t[], Free> storage_;
};

// A picture of the screen in an encoder's own 4:2:0 layout: luma, then the two chroma planes at
// half the size each way (rounded up), apart (I420) or interleaved (NV12). One block of memory,
// every plane and row starting on a 64-byte boundary, recycled like PixelBuffer's. Move-only.
class VideoPicture {
public:
    enum class Layout { i420, nv12 };
    static constexpr std::size_t rowAlignment = PixelBuffer::rowAlignment;

    // None for a side outside 1 to PixelBuffer::maximumSide, or when the memory cannot be had.
    static std::optional<VideoPicture> make(int width, int height, Layout layout);

    VideoPicture(VideoPicture&&) noexcept = default;
    VideoPicture& operator=(VideoPicture&&) noexcept = default;
    VideoPicture(const VideoPicture&) = delete;
    VideoPicture& operator=(const VideoPicture&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    Layout layout() const { return layout_; }
    // 3 for I420, 2 for NV12.
    int planes() const { return layout_ == Layout::i420 ? 3 : 2; }
    std::uint8_t* plane(int i) { return storage_.get() + offsets_[i]; }
    const std::uint8_t* plane(int i) const { return storage_.get() + offsets_[i]; }
    std::size_t stride(int i) const { return strides_[i]; }
    std::size_t bytes() const { return storage_.get_deleter().bytes; }

    // Hands the block to a library that keeps it and gives it back through freeStorage() with
    // bytes(); the picture holds nothing afterwards.
    std::uint8_t* releaseStorage() { return storage_.release(); }
    static void freeStorage(std::uint8_t* storage, std::size_t bytes) noexcept;

private:
    struct Free {
        std::size_t bytes;
        void operator()(std::uint8_t* p) const noexcept { freeStorage(p, bytes); }
    };
    VideoPicture() : storage_(nullptr, Free{0}) {}

    int width_ = 0;
    int height_ = 0;
    Layout layout_ = Layout::i420;
    std::size_t offsets_[3] = {};
    std::size_t strides_[3] = {};
    std::unique_ptr<std::uint8_t[], Free> storage_;
};

}  // namespace zd::video
