/*
 * Resamples an image of 4-byte pixels into a buffer of another size. scalePacked checks pointers,
 * sizes and strides, takes a scaler context for the layout and the size pair from the calling
 * thread's cache, and runs it over the whole picture. The cache is thread-local, so calls on
 * different threads share no context and need no lock.
 */
#include "VideoCore/PackedScaler.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

namespace zd::video {

namespace {

struct ContextKey {
    PackedLayout layout;
    int sourceWidth, sourceHeight, width, height;
    friend bool operator==(const ContextKey&, const ContextKey&) = default;
};

struct FreeScalerCache {
    void operator()(SwsContext* c) const noexcept { sws_freeContext(c); }
};

struct CachedContext {
    ContextKey key;
    std::unique_ptr<SwsContext, FreeScalerCache> context;
};

// A screen and a cursor size per thread are the usual working set.
constexpr std::size_t cachedContexts = 4;

// Lanczos with full chroma kept in and out of the scaler's internal format: close to exact on flat
// areas, no colour bleeding at edges.
constexpr int scalerFlags = SWS_LANCZOS | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

// Keeps the list most recent first and makes a context on a miss. The cache stays the owner: the
// pointer holds only until later calls on the thread push its entry out.
SwsContext* contextFor(const ContextKey& key) {
    thread_local std::vector<CachedContext> cache;
    if (auto it = std::find_if(cache.begin(), cache.end(), [&](const CachedContext& c) { return c.key == key; });
        it != cache.end()) {
        std::rotate(cache.begin(), it, it + 1);  // most recent first
        return cache.front().context.get();
    }
    const AVPixelFormat format = key.layout == PackedLayout::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA;
    SwsContext* made = sws_getContext(key.sourceWidth, key.sourceHeight, format, key.width, key.height, format,
                                      scalerFlags, nullptr, nullptr, nullptr);
    if (!made) return nullptr;
    // Drops the least recently used context only once its replacement exists, so a refused size
    // costs no cached entry.
    if (cache.size() == cachedContexts) cache.pop_back();
    cache.insert(cache.begin(), CachedContext{key, std::unique_ptr<SwsContext, FreeScalerCache>(made)});
    return made;
}

bool fitsInt(std::size_t v) {
    return v <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

bool scalePacked(PackedLayout layout, const PackedImage& source, const PackedTarget& target) {
    if (!source.pixels || !target.pixels || source.width < 1 || source.height < 1 || target.width < 1 ||
        target.height < 1)
        return false;
    // Rows may be padded but not shorter than their pixels: a width of 100 needs at least 400
    // bytes. The stride must also fit the cast to int below.
    if (source.bytesPerRow < static_cast<std::size_t>(source.width) * 4 ||
        target.bytesPerRow < static_cast<std::size_t>(target.width) * 4 || !fitsInt(source.bytesPerRow) ||
        !fitsInt(target.bytesPerRow))
        return false;
    SwsContext* context = contextFor({layout, source.width, source.height, target.width, target.height});
    if (!context) return false;
    const std::uint8_t* const in[4] = {source.pixels, nullptr, nullptr, nullptr};
    const int inStride[4] = {static_cast<int>(source.bytesPerRow), 0, 0, 0};
    std::uint8_t* const out[4] = {target.pixels, nullptr, nullptr, nullptr};
    const int outStride[4] = {static_cast<int>(target.bytesPerRow), 0, 0, 0};
    // sws_scale returns the height of the output it wrote, so anything but the full target height
    // counts as failure.
    return sws_scale(context, in, inStride, 0, source.height, out, outStride) == target.height;
}

}  // namespace zd::video
