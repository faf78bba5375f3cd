#pragma once

// HEVC streams made on the spot with the software encoder, laid out as the video wire carries
// them: three parameter sets without start codes, and access units whose NAL units each start
// with a 4-byte big-endian length.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Shared/Video/VideoMessages.hpp"
#include "Support/Base64.hpp"

namespace zd::testing {

struct HevcTestStream {
    int width = 0;
    int height = 0;
    std::vector<Data> parameterSets;         // video, sequence and picture parameter set
    std::vector<Data> frames;                // in decoding order
    std::vector<std::int64_t> pictureIndex;  // of each frame, in presentation order

    shared::VideoFormat format() const { return shared::VideoFormat{width, height, parameterSets, {}, {}}; }
};

// Fills one picture of the stream (planar 4:2:0, 8 bits).
using HevcPicture = std::function<void(int index, AVFrame& picture)>;

// A flat picture: luma 30 + 20 × index, Cb 100, Cr 160.
inline void flatPicture(int index, AVFrame& p) {
    for (int y = 0; y < p.height; ++y)
        std::fill_n(p.data[0] + y * p.linesize[0], p.width, static_cast<std::uint8_t>(30 + 20 * index));
    for (int y = 0; y < (p.height + 1) / 2; ++y) {
        std::fill_n(p.data[1] + y * p.linesize[1], (p.width + 1) / 2, std::uint8_t{100});
        std::fill_n(p.data[2] + y * p.linesize[2], (p.width + 1) / 2, std::uint8_t{160});
    }
}

// Diagonal bands that move with the index, so every frame has real work in it.
inline void movingPicture(int index, AVFrame& p) {
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            p.data[0][y * p.linesize[0] + x] = static_cast<std::uint8_t>((x + y + 7 * index) * 3 % 220 + 16);
    for (int y = 0; y < (p.height + 1) / 2; ++y)
        for (int x = 0; x < (p.width + 1) / 2; ++x) {
            p.data[1][y * p.linesize[1] + x] = static_cast<std::uint8_t>((x * 2 + index) % 200 + 28);
            p.data[2][y * p.linesize[2] + x] = static_cast<std::uint8_t>((y * 2 + index) % 200 + 28);
        }
}

namespace detail {

[[noreturn]] inline void encoderFailed(const char* what, int code) {
    std::fprintf(stderr, "HEVC test encoder: %s (%d)\n", what, code);
    std::abort();
}

// The NAL units of an Annex B byte stream, without their start codes.
inline std::vector<std::span<const std::uint8_t>> annexBUnits(std::span<const std::uint8_t> stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<std::span<const std::uint8_t>> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (end > starts[k] && stream[end - 1] == 0) --end;  // zero bytes belong to the next start code
        if (end > starts[k]) units.push_back(stream.subspan(starts[k], end - starts[k]));
    }
    return units;
}

inline int nalType(std::span<const std::uint8_t> unit) {
    return (unit[0] >> 1) & 0x3F;
}

}  // namespace detail

// Encodes `count` pictures with the software HEVC encoder in its real-time setting (no B-frames,
// no look-ahead); x265Params ("key=value:...") change it.
inline HevcTestStream encodeHevc(int width, int height, int count, const HevcPicture& picture = flatPicture,
                                 const std::string& x265Params = {}) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) detail::encoderFailed("no libx265 encoder", 0);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 60};
    ctx->framerate = {60, 1};
    ctx->gop_size = 600;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    const std::string params = "log-level=error:info=0" + (x265Params.empty() ? "" : ":" + x265Params);
    av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
    if (int r = avcodec_open2(ctx, codec, nullptr); r < 0) detail::encoderFailed("open", r);

    HevcTestStream out;
    out.width = width;
    out.height = height;
    for (auto unit : detail::annexBUnits({ctx->extradata, static_cast<std::size_t>(ctx->extradata_size)}))
        if (const int t = detail::nalType(unit); t >= 32 && t <= 34)
            out.parameterSets.emplace_back(unit.begin(), unit.end());
    if (out.parameterSets.size() != 3)
        detail::encoderFailed("parameter sets", static_cast<int>(out.parameterSets.size()));

    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (int r = av_frame_get_buffer(frame, 0); r < 0) detail::encoderFailed("frame buffer", r);
    AVPacket* packet = av_packet_alloc();

    const auto collect = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            Data unitStream;
            for (auto unit : detail::annexBUnits({packet->data, static_cast<std::size_t>(packet->size)})) {
                const int t = detail::nalType(unit);
                if (t >= 32 && t <= 34) continue;
                const auto n = static_cast<std::uint32_t>(unit.size());
                for (int shift : {24, 16, 8, 0}) unitStream.push_back(static_cast<std::uint8_t>(n >> shift));
                unitStream.insert(unitStream.end(), unit.begin(), unit.end());
            }
            out.frames.push_back(std::move(unitStream));
            out.pictureIndex.push_back(packet->pts);
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i < count; ++i) {
        if (int r = av_frame_make_writable(frame); r < 0) detail::encoderFailed("writable frame", r);
        picture(i, *frame);
        frame->pts = i;
        if (int r = avcodec_send_frame(ctx, frame); r < 0) detail::encoderFailed("send frame", r);
        collect();
    }
    avcodec_send_frame(ctx, nullptr);
    collect();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    if (static_cast<int>(out.frames.size()) != count)
        detail::encoderFailed("frame count", static_cast<int>(out.frames.size()));
    return out;
}

}  // namespace zd::testing
