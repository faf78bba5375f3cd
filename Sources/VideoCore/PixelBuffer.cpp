#include "VideoCore/PixelBuffer.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace zd::video {

namespace {

// Enough for the picture being encoded, the one waiting and the one being captured.
constexpr std::size_t keptBlocks = 3;

struct Recycler {
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::uint8_t*>> blocks;  // most recently freed last

    std::uint8_t* take(std::size_t bytes) {
        std::lock_guard guard(lock);
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            if (it->first == bytes) {
                auto* p = it->second;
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

std::optional<PixelBuffer> PixelBuffer::make(int width, int height) {
    if (width < 1 || height < 1 || width > maximumSide || height > maximumSide) return std::nullopt;
    const std::size_t row = (static_cast<std::size_t>(width) * 4 + rowAlignment - 1) / rowAlignment * rowAlignment;
    const std::size_t bytes = row * static_cast<std::size_t>(height);
    auto* storage = recycler().take(bytes);
    if (!storage) storage = static_cast<std::uint8_t*>(std::aligned_alloc(rowAlignment, bytes));
    if (!storage) return std::nullopt;
    return PixelBuffer(width, height, row, storage);
}

}  // namespace zd::video
