// Encoding moving pictures with the software encoder at two sizes: the video service's encoder
// (BGRA in, conversion, its own thread, length-prefixed frame out) against the bare library
// encoding the same pictures, already in its own format, with the same settings.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "VideoCore/HardwareEncoder.hpp"
#include "bench/BaselineRatio.hpp"

// The encoder library keeps a few buffers of every encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

using zd::video::HardwareEncoder;
using zd::video::PixelBuffer;

constexpr int pictures = 30;

// Diagonal bands that move from picture to picture, so every frame has real work in it.
PixelBuffer movingPicture(int width, int height, int index) {
    auto p = PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* px = p->row(y) + x * 4;
            px[0] = static_cast<std::uint8_t>((x + y + 7 * index) * 3);
            px[1] = static_cast<std::uint8_t>((x * 2 + index) * 5);
            px[2] = static_cast<std::uint8_t>((y * 2 + index) * 7);
            px[3] = 255;
        }
    return std::move(*p);
}

PixelBuffer copyOf(const PixelBuffer& p) {
    auto c = PixelBuffer::make(p.width(), p.height());
    std::memcpy(c->data(), p.data(), p.bytesPerRow() * static_cast<std::size_t>(p.height()));
    return std::move(*c);
}

const std::vector<PixelBuffer>& bgraPictures(int width, int height) {
    static std::map<std::pair<int, int>, std::vector<PixelBuffer>> made;
    auto& list = made[{width, height}];
    if (list.empty())
        for (int i = 0; i < pictures; ++i) list.push_back(movingPicture(width, height, i));
    return list;
}

void BM_ServiceEncoder(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto& source = bgraPictures(width, height);
    HardwareEncoder encoder(width, height, {.allowSoftware = true});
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
    const auto& source = bgraPictures(width, height);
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
    av_opt_set(ctx->priv_data, "x265-params", "log-level=error:info=0:bframes=0:rc-lookahead=0:frame-threads=1:repeat-headers=0", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) state.SkipWithError("encoder did not open");
    // The same pictures in the library's format, converted before timing.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    std::vector<AVFrame*> frames;
    for (const auto& p : source) {
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = width;
        f->height = height;
        av_frame_get_buffer(f, 0);
        const std::uint8_t* in[4] = {p.data()};
        const int stride[4] = {static_cast<int>(p.bytesPerRow())};
        sws_scale(sws, in, stride, 0, height, f->data, f->linesize);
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
    sws_freeContext(sws);
    avcodec_free_context(&ctx);
}

}  // namespace

BENCHMARK(BM_LibraryEncodeOnly)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServiceEncoder)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"BM_ServiceEncoder/1280/720", "BM_LibraryEncodeOnly/1280/720"},
                               {"BM_ServiceEncoder/1920/1080", "BM_LibraryEncodeOnly/1920/1080"}})
