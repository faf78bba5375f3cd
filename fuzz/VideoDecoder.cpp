// fuzz-deps: zd_shared_decoder PkgConfig::ZD_FFMPEG
// A format and frames as a receiver gets them from the wire. Layout: width and height (16 bits
// each, big-endian), three parameter sets and then any number of frames, each behind a 16-bit
// length. Every frame must be answered exactly once, whatever the bytes.
extern "C" {
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "Shared/Video/Decoder/VideoDecoder.hpp"

namespace {

struct Reader {
    std::span<const std::uint8_t> rest;
    std::optional<std::span<const std::uint8_t>> next() {
        if (rest.size() < 2) return std::nullopt;
        const std::size_t n = zd::readU16(rest.data());
        if (rest.size() - 2 < n) return std::nullopt;
        auto out = rest.subspan(2, n);
        rest = rest.subspan(2 + n);
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    av_log_set_level(AV_LOG_QUIET);
    if (size < 4) return 0;
    Reader in{std::span(data + 4, size - 4)};
    VideoFormat format;
    format.width = zd::readU16(data);
    format.height = zd::readU16(data + 2);
    for (int i = 0; i < 3; ++i)
        if (auto set = in.next()) format.parameterSets.emplace_back(set->begin(), set->end());

    std::size_t asked = 0, answered = 0;
    {
        VideoDecoderPipeline pipeline;
        try {
            pipeline.configure(format);
        } catch (const HardwareVideoDecoderFailure&) {
        }
        std::uint64_t sequence = 0;
        while (auto frame = in.next()) {
            ++asked;
            const std::size_t before = answered;
            pipeline.decode(*frame, sequence++, [&](HardwareVideoDecoder::Result r) {
                ++answered;
                if (auto* image = std::get_if<VideoImageBuffer>(&r)) {
                    const auto rows = (image->height + 1) / 2;
                    if (image->luma.size() != static_cast<std::size_t>(image->lumaBytesPerRow * image->height) ||
                        image->chroma.size() != static_cast<std::size_t>(image->chromaBytesPerRow * rows))
                        std::abort();
                }
            });
            if (!pipeline.ready() && answered != before + 1) std::abort();
        }
    }
    if (answered != asked) std::abort();
    return 0;
}
