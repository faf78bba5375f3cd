// Encoding with the software encoder at the two screen sizes of the end-to-end bench, for two kinds
// of picture (bands that move, with detail everywhere; and a screen the end-to-end bench's painter
// makes: the whole screen one colour, then another, with a stamp in a corner): the video
// service's encoder (its pictures in the encoder's layout, a hop to the pool, length-prefixed
// frame out) against the bare library encoding the same pictures with the same settings.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "Support/Runtime.hpp"
#include "VideoCore/HardwareEncoder.hpp"
#include "VideoCore/PictureConversion.hpp"
#include "bench/BaselineRatio.hpp"

// The encoder library keeps a few buffers of every encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

using zd::video::HardwareEncoder;
using zd::video::PixelBuffer;
using zd::video::VideoPicture;

constexpr int pictures = 30;
enum Content { bands = 0, screen = 1 };

// Diagonal bands that move from picture to picture, so every frame has real work in it; or the
// painter's screen: one colour, then another, the picture's number stamped in 32-pixel cells.
PixelBuffer contentPicture(int width, int height, int index, Content content) {
    auto p = PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* px = p->row(y) + x * 4;
            if (content == bands) {
                px[0] = static_cast<std::uint8_t>((x + y + 7 * index) * 3);
                px[1] = static_cast<std::uint8_t>((x * 2 + index) * 5);
                px[2] = static_cast<std::uint8_t>((y * 2 + index) * 7);
            } else if (y < 64 && x < 16 * 32) {
                const bool one = (index >> (x / 32)) & 1;
                const std::uint8_t v = one == (y < 32) ? 255 : 0;
                px[0] = px[1] = px[2] = v;
            } else {
                px[0] = index % 2 ? 200 : 40;
                px[1] = index % 2 ? 90 : 160;
                px[2] = index % 2 ? 30 : 220;
            }
            px[3] = 255;
        }
    return std::move(*p);
}

VideoPicture copyOf(const VideoPicture& p) {
    auto c = VideoPicture::make(p.width(), p.height(), p.layout());
    std::memcpy(c->plane(0), p.plane(0), p.bytes());  // the first plane starts the block
    return std::move(*c);
}

const std::vector<VideoPicture>& encoderPictures(int width, int height, Content content) {
    static std::map<std::tuple<int, int, Content>, std::vector<VideoPicture>> made;
    auto& list = made[{width, height, content}];
    if (list.empty())
        for (int i = 0; i < pictures; ++i) {
            const auto bgra = contentPicture(width, height, i, content);
            auto picture = VideoPicture::make(width, height, VideoPicture::Layout::i420);
            zd::video::convertInto(zd::video::packedImageOf(bgra), *picture);
            list.push_back(std::move(*picture));
        }
    return list;
}

zd::Runtime& encoderBenchRuntime() {
    static auto* runtime = new zd::Runtime;  // lives until the process ends
    return *runtime;
}

void BM_ServiceEncoder(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto& source = encoderPictures(width, height, static_cast<Content>(state.range(2)));
    HardwareEncoder encoder(width, height, encoderBenchRuntime().blocking(), {.allowSoftware = true});
    std::mutex lock;
    std::condition_variable done;
    std::uint64_t sequence = 0;
    bool finished = false, failed = false;
    for (auto _ : state) {
        state.PauseTiming();
        auto picture = copyOf(source[sequence % pictures]);
        finished = false;
        state.ResumeTiming();
        encoder.encode(std::move(picture), sequence++, [&](HardwareEncoder::Result r) {
            std::lock_guard guard(lock);
            failed = failed || !std::holds_alternative<zd::video::EncodedFrame>(r);
            finished = true;
            done.notify_one();
        });
        std::unique_lock guard(lock);
        done.wait(guard, [&] { return finished; });
    }
    if (failed) state.SkipWithError("a frame failed");
}

void BM_LibraryEncodeOnly(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto& source = encoderPictures(width, height, static_cast<Content>(state.range(2)));
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 60};
    ctx->framerate = {60, 1};
    ctx->gop_size = 120;
    ctx->max_b_frames = 0;
    ctx->bit_rate = HardwareEncoder::averageBitRate(width, height);
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_LOW_DELAY;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "profile", "main", 0);
    av_opt_set(ctx->priv_data, "x265-params", HardwareEncoder::softwareParameters(ctx->bit_rate).c_str(), 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) state.SkipWithError("encoder did not open");
    // The same pictures in the library's own frames.
    std::vector<AVFrame*> frames;
    for (const auto& p : source) {
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = width;
        f->height = height;
        av_frame_get_buffer(f, 0);
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < (plane ? (height + 1) / 2 : height); ++y)
                std::memcpy(f->data[plane] + y * f->linesize[plane], p.plane(plane) + y * p.stride(plane),
                            static_cast<std::size_t>(plane ? (width + 1) / 2 : width));
        frames.push_back(f);
    }
    AVPacket* packet = av_packet_alloc();
    std::int64_t n = 0, packets = 0;
    for (auto _ : state) {
        AVFrame* f = frames[static_cast<std::size_t>(n % pictures)];
        f->pts = n++;
        avcodec_send_frame(ctx, f);
        while (avcodec_receive_packet(ctx, packet) == 0) {
            benchmark::DoNotOptimize(packet->data);
            ++packets;
            av_packet_unref(packet);
        }
    }
    if (packets != n) state.SkipWithError("the library held frames back");
    av_packet_free(&packet);
    for (auto* f : frames) av_frame_free(&f);
    avcodec_free_context(&ctx);
}

void encoderBenchSizes(benchmark::internal::Benchmark* b) {
    for (const auto& [w, h] : {std::pair{1280, 800}, std::pair{1920, 1080}})
        for (const int content : {bands, screen}) b->Args({w, h, content});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_LibraryEncodeOnly)->Apply(encoderBenchSizes);
BENCHMARK(BM_ServiceEncoder)->Apply(encoderBenchSizes);

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"BM_ServiceEncoder/1280/800/0", "BM_LibraryEncodeOnly/1280/800/0"},
                               {"BM_ServiceEncoder/1280/800/1", "BM_LibraryEncodeOnly/1280/800/1"},
                               {"BM_ServiceEncoder/1920/1080/0", "BM_LibraryEncodeOnly/1920/1080/0"},
                               {"BM_ServiceEncoder/1920/1080/1", "BM_LibraryEncodeOnly/1920/1080/1"}})
