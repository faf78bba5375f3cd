/*
 * Allocates the memory behind both picture types and recycles it through one process-wide pool
 * guarded by a mutex. Each make() checks the sides, works out the byte count and takes a pooled
 * block of exactly that size, or a new one from the heap. The deleters and freeStorage() hand
 * blocks back under the same byte count, so that count must match the allocation. A reused block
 * still holds its old pixels.
 */
#include "VideoCore/PixelBuffer.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace zd::video {

namespace {

// Enough for the picture being encoded, the one waiting and the one being captured, and a
// scaled copy on its way to becoming one.
constexpr std::size_t keptBlocks = 4;
// Past a picture's last row: a vectorised reader may load a little beyond the bytes it uses.
constexpr std::size_t tailPadding = 64;

std::size_t aligned(std::size_t bytes, std::size_t alignment) {
    return (bytes + alignment - 1) / alignment * alignment;
}

std::uint8_t* allocate(std::size_t bytes);

struct Recycler {
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::uint8_t*>> blocks;  // most recently freed last

    // Searches from the newest block back and matches the size exactly; null means the caller must
    // allocate.
    std::uint8_t* take(std::size_t bytes) {
        std::lock_guard guard(lock);
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            if (it->first == bytes) {
                auto* p = it->second;
                // A reverse iterator's base() lies one element past it, so stepping on once first
                // gives the forward iterator to this very block.
                blocks.erase(std::next(it).base());
                return p;
            }
        return nullptr;
    }
    void give(std::size_t bytes, std::uint8_t* p) {
        std::uint8_t* dropped = nullptr;
        {
            std::lock_guard guard(lock);
            if (blocks.size() == keptBlocks) {
                dropped = blocks.front().second;
                blocks.erase(blocks.begin());
            }
            blocks.emplace_back(bytes, p);
        }
        // Outside the lock, so other threads need not wait for the heap; null when nothing was
        // evicted.
        std::free(dropped);
    }
};

Recycler& recycler() {
    static auto* r = new Recycler;  // outlives every picture, also those freed at exit
    return *r;
}

}  // namespace

void PixelBuffer::Free::operator()(std::uint8_t* p) const noexcept {
    if (p) recycler().give(bytes, p);
}

namespace {

// The size must be a multiple of 64 for aligned_alloc; both callers build it from rounded strides,
// and tailPadding keeps it so.
std::uint8_t* allocate(std::size_t bytes) {
    auto* storage = recycler().take(bytes);
    if (!storage) storage = static_cast<std::uint8_t*>(std::aligned_alloc(PixelBuffer::rowAlignment, bytes));
    return storage;
}

}  // namespace

std::optional<PixelBuffer> PixelBuffer::make(int width, int height) {
    if (width < 1 || height < 1 || width > maximumSide || height > maximumSide) return std::nullopt;
    // A width of 1366 needs 5464 bytes, rounded up to 5504.
    const std::size_t row = aligned(static_cast<std::size_t>(width) * 4, rowAlignment);
    auto* storage = allocate(row * static_cast<std::size_t>(height));
    if (!storage) return std::nullopt;
    return PixelBuffer(width, height, row, storage);
}

void VideoPicture::freeStorage(std::uint8_t* storage, std::size_t bytes) noexcept {
    if (storage) recycler().give(bytes, storage);
}

std::optional<VideoPicture> VideoPicture::make(int width, int height, Layout layout) {
    if (width < 1 || height < 1 || width > PixelBuffer::maximumSide || height > PixelBuffer::maximumSide)
        return std::nullopt;
    VideoPicture p;
    p.width_ = width;
    p.height_ = height;
    p.layout_ = layout;
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    // Rounded up so an odd last column or row keeps its chroma sample. A 5 × 3 I420 picture has 3
    // × 2 chroma and strides of 64: planes start at 0, 192 and 320, and the block is 448 + 64 =
    // 512 bytes.
    const std::size_t chromaWidth = (w + 1) / 2, chromaHeight = (h + 1) / 2;
    p.strides_[0] = aligned(w, rowAlignment);
    if (layout == Layout::i420) {
        p.strides_[1] = p.strides_[2] = aligned(chromaWidth, rowAlignment);
    } else {
        p.strides_[1] = aligned(2 * chromaWidth, rowAlignment);
    }
    std::size_t bytes = p.strides_[0] * h;
    for (int i = 1; i < p.planes(); ++i) {
        p.offsets_[i] = bytes;
        bytes += p.strides_[i] * chromaHeight;
    }
    bytes += tailPadding;
    auto* storage = allocate(bytes);
    if (!storage) return std::nullopt;
    p.storage_ = std::unique_ptr<std::uint8_t[], Free>(storage, Free{bytes});
    return p;
}

}  // namespace zd::video
