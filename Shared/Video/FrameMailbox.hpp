#pragma once

// Hand-over points between a receiver's decoding thread and the thread that draws: each holds only
// the latest pending value or picture, so a slow consumer skips stale ones instead of queueing
// them. One lock guards all of a mailbox's fields.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Shared/Video/VideoGeometry.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

template <class Key, class Value>
class LatestValueMailbox {
public:
    LatestValueMailbox() = default;

    // Replaces whatever is still waiting.
    void put(Key key, Value value) {
        std::lock_guard guard(lock_);
        key_ = std::move(key);
        pending_ = std::move(value);
    }

    // The waiting value with its key, once.
    std::optional<std::pair<Key, Value>> take() {
        std::lock_guard guard(lock_);
        if (!pending_) return std::nullopt;
        std::pair<Key, Value> out{*key_, std::move(*pending_)};
        pending_.reset();
        return out;
    }

private:
    std::mutex lock_;
    std::optional<Key> key_;
    std::optional<Value> pending_;
};

struct FrameRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const FrameRect&, const FrameRect&) = default;
};

// One changed square of a picture, at rect within it.
struct NativeFrameTile {
    std::int64_t id = 0;
    FrameRect rect;
    RgbaImage image;
};

// The tiles of a picture that changed since the consumer last took it. Tiles with the same id
// replace each other; a new key or picture size starts over.
template <class Key>
class NativeFrameMailbox {
public:
    struct Statistics {
        // Pixels handed over in tiles, and what whole pictures would have cost instead.
        std::int64_t copiedPixels = 0;
        std::int64_t fullFrameEquivalentPixels = 0;
        friend bool operator==(const Statistics&, const Statistics&) = default;
    };

    struct Picture {
        Key key;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::vector<NativeFrameTile> tiles;  // in id order
        double receivedAt = 0;               // seconds
        double snapshotMilliseconds = 0;
    };

    explicit NativeFrameMailbox(std::int64_t tileSize) : tileSize_(tileSize) {
        ZD_PRECONDITION(tileSize > 0, "tile size must be positive");
    }

    std::int64_t tileSize() const { return tileSize_; }

    void put(Key key, std::int64_t width, std::int64_t height, std::vector<NativeFrameTile> tiles, double receivedAt,
             double snapshotMilliseconds) {
        std::lock_guard guard(lock_);
        if (!key_ || !(*key_ == key) || width != width_ || height != height_) tiles_.clear();
        key_ = std::move(key);
        width_ = width;
        height_ = height;
        for (auto& tile : tiles) {
            statistics_.copiedPixels += tile.image.width * tile.image.height;
            const auto id = tile.id;
            tiles_.insert_or_assign(id, std::move(tile));
        }
        statistics_.fullFrameEquivalentPixels += width * height;
        pending_ = true;
        receivedAt_ = receivedAt;
        snapshotMilliseconds_ = snapshotMilliseconds;
    }

    // The tiles gathered since the last take, once.
    std::optional<Picture> take() {
        std::lock_guard guard(lock_);
        if (!pending_) return std::nullopt;
        Picture out{*key_, width_, height_, {}, receivedAt_, snapshotMilliseconds_};
        out.tiles.reserve(tiles_.size());
        for (auto& [id, tile] : tiles_) out.tiles.push_back(std::move(tile));
        tiles_.clear();
        pending_ = false;
        return out;
    }

    Statistics statistics() const {
        std::lock_guard guard(lock_);
        return statistics_;
    }

private:
    mutable std::mutex lock_;
    const std::int64_t tileSize_;
    std::optional<Key> key_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::map<std::int64_t, NativeFrameTile> tiles_;
    bool pending_ = false;
    double receivedAt_ = 0;
    double snapshotMilliseconds_ = 0;
    Statistics statistics_;
};

}  // namespace zd::shared
