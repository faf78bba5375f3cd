#include "Shared/Video/Decoder/VideoDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

namespace zd::shared {

namespace {

using Failure = HardwareVideoDecoderFailure;
using Result = HardwareVideoDecoder::Result;
using Completion = HardwareVideoDecoder::Completion;

// A completion with what it is to be called with, held until the decoder's state is settled: a
// completion may decode again, or drop the decoder.
using Delivery = std::pair<Completion, Result>;

void deliver(std::vector<Delivery>& deliveries) {
    for (auto& [completion, result] : deliveries) completion(std::move(result));
}

std::string describe(Failure::Kind kind, std::int32_t code) {
    if (kind == Failure::Kind::invalid) return "视频格式或画面数据无效。";
    return "视频解码失败（状态 " + std::to_string(code) + "）。";
}

constexpr int nalLengthSize = 4;
// Rows of the output planes start 64 bytes apart at most, like the platform's pixel buffers.
constexpr std::int64_t rowAlignment = 64;
// Pictures larger than 1920 × 1080 decode on as many threads as there are cores.
constexpr std::int64_t threadedPictureArea = 1920 * 1080;

std::int64_t alignedRow(std::int64_t bytes) {
    return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment;
}

// The HEVC decoder configuration record the library reads as its format description: version 1,
// 4-byte NAL lengths and one array per parameter set. Each set must carry the NAL header of its
// place (video, sequence, picture). The profile fields are left zero: the decoder takes them from
// the sets themselves.
std::optional<Data> configurationRecord(const std::vector<Data>& sets) {
    static constexpr int types[] = {32, 33, 34};
    Data record(23, 0);
    record[0] = 1;
    record[13] = 0xF0;  // reserved bits, then min_spatial_segmentation_idc 0
    record[15] = 0xFC;
    record[16] = 0xFC;
    record[17] = 0xF8;
    record[18] = 0xF8;
    record[21] = nalLengthSize - 1;
    record[22] = static_cast<std::uint8_t>(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const Data& set = sets[i];
        if (set.size() < 2 || set.size() > 0xFFFF || (set[0] & 0x80) != 0 || ((set[0] >> 1) & 0x3F) != types[i])
            return std::nullopt;
        record.push_back(static_cast<std::uint8_t>(0x80 | types[i]));  // complete array of that type
        putU16(record, 1);
        putU16(record, static_cast<std::uint16_t>(set.size()));
        record.insert(record.end(), set.begin(), set.end());
    }
    return record;
}

}  // namespace

HardwareVideoDecoderFailure::HardwareVideoDecoderFailure(Kind kind, std::int32_t code)
    : Error(describe(kind, code)), kind_(kind), statusCode_(code) {}

HardwareVideoDecoderFailure HardwareVideoDecoderFailure::status(std::int32_t code) {
    return {Kind::status, code};
}
HardwareVideoDecoderFailure HardwareVideoDecoderFailure::invalid() {
    return {Kind::invalid, 0};
}

struct HardwareVideoDecoder::Session {
    struct Pending {
        std::int64_t pts;
        Completion completion;
    };

    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* picture = nullptr;
    SwsContext* converter = nullptr;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // The format description the session was made from.
    Data description;
    // Frames sent and not yet answered, in decoding order.
    std::deque<Pending> pending;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        sws_freeContext(converter);
        av_frame_free(&picture);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }

    Result image(const AVFrame& p) {
        VideoImageBuffer image;
        image.width = p.width;
        image.height = p.height;
        image.lumaBytesPerRow = alignedRow(p.width);
        image.chromaBytesPerRow = alignedRow((p.width + 1) / 2 * 2);
        image.luma.resize(static_cast<std::size_t>(image.lumaBytesPerRow * p.height));
        image.chroma.resize(static_cast<std::size_t>(image.chromaBytesPerRow * ((p.height + 1) / 2)));
        image.presentationTime = {p.pts, frameDuration.timescale};
        image.duration = frameDuration;

        converter = sws_getCachedContext(converter, p.width, p.height, static_cast<AVPixelFormat>(p.format), p.width,
                                         p.height, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
        if (!converter) return Failure::status(AVERROR(EINVAL));
        std::uint8_t* planes[4] = {image.luma.data(), image.chroma.data(), nullptr, nullptr};
        const int strides[4] = {static_cast<int>(image.lumaBytesPerRow), static_cast<int>(image.chromaBytesPerRow), 0,
                                0};
        const int rows = sws_scale(converter, p.data, p.linesize, 0, p.height, planes, strides);
        if (rows != p.height) return Failure::status(rows < 0 ? rows : AVERROR_BUG);
        return image;
    }

    // Takes every picture the decoder has ready to the completion of its frame.
    void receive(std::vector<Delivery>& deliveries) {
        while (true) {
            const int r = avcodec_receive_frame(context, picture);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) {
                // Nothing is decoded ahead, so the error is the newest frame's.
                if (!pending.empty()) {
                    deliveries.emplace_back(std::move(pending.back().completion), Failure::status(r));
                    pending.pop_back();
                }
                return;
            }
            const auto it =
                std::find_if(pending.begin(), pending.end(), [&](const Pending& f) { return f.pts == picture->pts; });
            if (it != pending.end()) {
                deliveries.emplace_back(std::move(it->completion), image(*picture));
                pending.erase(it);
            }
            av_frame_unref(picture);
        }
    }

    // A frame whose picture could still come stays pending: the stream may reorder as many
    // pictures as it declares. Beyond that, the oldest frames delivered nothing.
    void settle(std::vector<Delivery>& deliveries) {
        const auto held = static_cast<std::size_t>(std::max(0, context->has_b_frames));
        while (pending.size() > held) {
            deliveries.emplace_back(std::move(pending.front().completion), Failure::status(0));
            pending.pop_front();
        }
    }
};

HardwareVideoDecoder::HardwareVideoDecoder(const VideoFormat& format) {
    if (!format.valid()) throw Failure::invalid();
    auto description = configurationRecord(format.parameterSets);
    if (!description) throw Failure::status(AVERROR_INVALIDDATA);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) throw Failure::status(AVERROR_DECODER_NOT_FOUND);
    auto s = std::make_unique<Session>();
    s->context = avcodec_alloc_context3(codec);
    s->packet = av_packet_alloc();
    s->picture = av_frame_alloc();
    if (!s->context || !s->packet || !s->picture) throw Failure::status(AVERROR(ENOMEM));

    AVCodecContext& ctx = *s->context;
    ctx.extradata = static_cast<std::uint8_t*>(av_mallocz(description->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx.extradata) throw Failure::status(AVERROR(ENOMEM));
    std::memcpy(ctx.extradata, description->data(), description->size());
    ctx.extradata_size = static_cast<int>(description->size());
    ctx.pkt_timebase = {frameDuration.value, frameDuration.timescale};
    // Frame threads would hold pictures back; slice threads do not. They pay off only for large
    // pictures: below that, starting a pool costs more at each new format than it ever saves.
    ctx.thread_type = FF_THREAD_SLICE;
    ctx.thread_count = format.width * format.height > threadedPictureArea ? 0 : 1;
    if (const int r = avcodec_open2(&ctx, codec, nullptr); r < 0) throw Failure::status(r);
    // The decoder reads the size from the sequence parameter set; none means it could not.
    if (ctx.width <= 0 || ctx.height <= 0) throw Failure::status(AVERROR_INVALIDDATA);
    if (ctx.width != format.width || ctx.height != format.height) throw Failure::invalid();

    s->width = ctx.width;
    s->height = ctx.height;
    s->description = std::move(*description);
    session_ = std::move(s);
}

HardwareVideoDecoder::~HardwareVideoDecoder() {
    if (!session_) return;
    std::vector<Delivery> deliveries;
    if (!session_->pending.empty()) {
        avcodec_send_packet(session_->context, nullptr);
        session_->receive(deliveries);
        for (auto& f : session_->pending) deliveries.emplace_back(std::move(f.completion), Failure::status(0));
    }
    session_.reset();
    deliver(deliveries);
}

std::int64_t HardwareVideoDecoder::width() const {
    return session_->width;
}
std::int64_t HardwareVideoDecoder::height() const {
    return session_->height;
}

void HardwareVideoDecoder::decode(std::span<const std::uint8_t> frame, std::uint64_t sequence, Completion completion) {
    // The presentation time is a signed count of sixtieths.
    if (!session_ || frame.empty() || frame.size() > largestFrame ||
        sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        completion(Failure::invalid());
        return;
    }
    Session& s = *session_;
    if (const int r = av_new_packet(s.packet, static_cast<int>(frame.size())); r < 0) {
        completion(Failure::status(r));
        return;
    }
    std::memcpy(s.packet->data, frame.data(), frame.size());
    const auto pts = static_cast<std::int64_t>(sequence);
    s.packet->pts = pts;
    s.packet->duration = frameDuration.value;
    const int sent = avcodec_send_packet(s.context, s.packet);
    av_packet_unref(s.packet);
    if (sent < 0) {
        completion(Failure::status(sent));
        return;
    }
    s.pending.push_back({pts, std::move(completion)});
    std::vector<Delivery> deliveries;
    s.receive(deliveries);
    s.settle(deliveries);
    deliver(deliveries);
}

void VideoDecoderPipeline::configure(const VideoFormat& format) {
    if (!format.valid()) throw HardwareVideoDecoderFailure::invalid();
    if (currentFormat_ && currentFormat_->width == format.width && currentFormat_->height == format.height &&
        currentFormat_->parameterSets == format.parameterSets)
        return;
    auto fresh = std::make_unique<HardwareVideoDecoder>(format);
    auto previous = std::exchange(decoder_, std::move(fresh));
    currentFormat_ = format;
    // Last, as releasing it may call its completions.
    previous.reset();
}

void VideoDecoderPipeline::decode(std::span<const std::uint8_t> frame, std::uint64_t sequence,
                                  HardwareVideoDecoder::Completion completion) {
    if (!decoder_) {
        completion(HardwareVideoDecoderFailure::invalid());
        return;
    }
    decoder_->decode(frame, sequence, std::move(completion));
}

}  // namespace zd::shared
