// Decoding a 1920 × 1200 stream: the receiver's decoder (pictures converted to two planes and
// handed over) against the bare library decoding the same frames, in frames per second.
#include <benchmark/benchmark.h>

#include <cstring>

#include "Shared/Video/Decoder/VideoDecoder.hpp"
#include "Tests/Fixtures/HevcTestStream.hpp"
#include "bench/BaselineRatio.hpp"

// The encoder library keeps a few buffers of every encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

using zd::testing::HevcTestStream;

// Half a second of moving pictures, encoded once; it starts with its only key frame, so decoding it
// round and round is a valid stream.
const HevcTestStream& sequence() {
    static const HevcTestStream stream = zd::testing::encodeHevc(1920, 1200, 30, zd::testing::movingPicture);
    return stream;
}

void BM_DecoderPictures(benchmark::State& state) {
    const auto& stream = sequence();
    zd::shared::HardwareVideoDecoder decoder(stream.format());
    std::uint64_t n = 0;
    std::int64_t pictures = 0;
    for (auto _ : state) {
        decoder.decode(stream.frames[n % stream.frames.size()], n, [&](zd::shared::HardwareVideoDecoder::Result r) {
            if (auto* image = std::get_if<zd::shared::VideoImageBuffer>(&r)) {
                benchmark::DoNotOptimize(image->luma.data());
                ++pictures;
            }
        });
        ++n;
    }
    if (pictures != static_cast<std::int64_t>(n)) state.SkipWithError("a frame gave no picture");
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

void BM_LibraryDecodeOnly(benchmark::State& state) {
    const auto& stream = sequence();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // The same parameter sets as Annex B extradata, which the library also reads.
    zd::Data extradata;
    for (const auto& set : stream.parameterSets) {
        extradata.insert(extradata.end(), {0, 0, 0, 1});
        extradata.insert(extradata.end(), set.begin(), set.end());
    }
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, extradata.data(), extradata.size());
    ctx->extradata_size = static_cast<int>(extradata.size());
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = 0;
    if (avcodec_open2(ctx, codec, nullptr) < 0) state.SkipWithError("decoder did not open");
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::uint64_t n = 0;
    std::int64_t pictures = 0;
    for (auto _ : state) {
        // Length-prefixed units back to start codes, as the library expects after Annex B extradata.
        const auto& units = stream.frames[n % stream.frames.size()];
        av_new_packet(packet, static_cast<int>(units.size()));
        for (std::size_t at = 0; at + 4 <= units.size();) {
            const std::size_t length = zd::readU32(&units[at]);
            std::memcpy(packet->data + at, "\0\0\0\1", 4);
            std::memcpy(packet->data + at + 4, &units[at + 4], length);
            at += 4 + length;
        }
        packet->pts = static_cast<std::int64_t>(n++);
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            benchmark::DoNotOptimize(frame->data[0]);
            ++pictures;
            av_frame_unref(frame);
        }
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}

// The library decodes on threads of its own: rates are per wall-clock second.
BENCHMARK(BM_DecoderPictures)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    return zd::bench::runWithRatios(argc, argv, {{"BM_DecoderPictures", "BM_LibraryDecodeOnly"}});
}
