#include "VideoCore/HardwareEncoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <sched.h>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "VideoCore/AnnexB.hpp"

namespace zd::video {

namespace {

std::string describe(HardwareEncoderFailure::Kind kind, std::int32_t code) {
    if (kind == HardwareEncoderFailure::Kind::format) return "视频编码器没有给出参数集。";
    return "视频编码失败（状态 " + std::to_string(code) + "）。";
}

constexpr std::int64_t bitsPerPixel = 6;
constexpr std::int64_t lowestBitRate = 30'000'000;
constexpr std::int64_t highestBitRate = 120'000'000;

struct FreeContext {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct FreeFrame {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct FreePacket {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FreeBuffer {
    void operator()(AVBufferRef* b) const noexcept { av_buffer_unref(&b); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, FreeContext>;
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;
using BufferPtr = std::unique_ptr<AVBufferRef, FreeBuffer>;

// The first render node of the machine, where VA-API encodes.
std::optional<std::string> renderNode() {
    std::error_code ec;
    std::vector<std::string> nodes;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const auto name = e.path().filename().string();
        if (name.rfind("renderD", 0) == 0) nodes.push_back(e.path().string());
    }
    if (nodes.empty()) return std::nullopt;
    std::sort(nodes.begin(), nodes.end());
    return nodes.front();
}

// Options that only some builds know are set when they exist and skipped otherwise.
void setOption(AVCodecContext* ctx, const char* key, const char* value) {
    av_opt_set(ctx->priv_data, key, value, 0);
}

// The processors this process may run on: the software encoder's row threads are as many, so
// that two pinned cores are not shared by eight threads.
int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// Real time: no B-frames, no look-ahead, one frame in flight inside the encoder.
void configureForLowDelay(AVCodecContext* ctx, const std::string& name) {
    if (name == "libx265") {
        setOption(ctx, "preset", "ultrafast");
        setOption(ctx, "tune", "zerolatency");
        setOption(ctx, "profile", "main");
        setOption(ctx, "x265-params", HardwareEncoder::softwareParameters(ctx->bit_rate).c_str());
    } else if (name == "hevc_nvenc") {
        setOption(ctx, "preset", "p1");
        setOption(ctx, "tune", "ull");
        setOption(ctx, "zerolatency", "1");
        setOption(ctx, "delay", "0");
        setOption(ctx, "rc-lookahead", "0");
        setOption(ctx, "profile", "main");
    } else if (name == "hevc_qsv") {
        setOption(ctx, "async_depth", "1");
        setOption(ctx, "look_ahead", "0");
        setOption(ctx, "preset", "veryfast");
        setOption(ctx, "profile", "main");
    } else if (name == "hevc_vaapi") {
        setOption(ctx, "async_depth", "1");
        setOption(ctx, "profile", "main");
    }
}

struct Candidate {
    std::string name;
    bool hardware;
};

// The library's own log goes nowhere: a refusal is the caller's to report, and the service's
// standard error is read by its controller.
void quietEncoderLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::vector<Candidate> candidates(const EncoderPolicy& policy) {
    std::vector<Candidate> out;
    if (renderNode()) out.push_back({"hevc_vaapi", true});
    out.push_back({"hevc_nvenc", true});
    out.push_back({"hevc_qsv", true});
    if (policy.allowSoftware) out.push_back({"libx265", false});
    return out;
}

}  // namespace

HardwareEncoderFailure::HardwareEncoderFailure(Kind kind, std::int32_t code)
    : Error(describe(kind, code)), kind_(kind), statusCode_(code) {}

HardwareEncoderFailure HardwareEncoderFailure::status(std::int32_t code) {
    return {Kind::status, code};
}
HardwareEncoderFailure HardwareEncoderFailure::format() {
    return {Kind::format, 0};
}

EncoderPolicy EncoderPolicy::fromEnvironment() {
    const char* value = std::getenv(environmentKey);
    return EncoderPolicy{value && std::string_view(value) == "1"};
}

std::string HardwareEncoder::softwareParameters(std::int64_t bitRate) {
    // One frame at a time, its rows spread over a pool of one thread per usable processor; blocks
    // of 32 pixels only, the fastest mode decision and no deblocking: at 1280 × 800 and
    // 1920 × 1080 this costs a quarter to a half less than 16-pixel or mixed blocks for a screen
    // that changes everywhere at once, a scrolling page or a new page each frame, with no worse a
    // picture at the same bit rate.
    // The rate is held to the average over any fifth of a second: left to the average alone, the
    // rate control spends what a run of flat frames saved on the hard ones after it, frames of
    // several times the budget that take the encoder and the iPad's decoder as much longer.
    const auto kilobits = std::max<std::int64_t>(1, bitRate / 1000);
    return "log-level=error:info=0:bframes=0:rc-lookahead=0:frame-threads=1:repeat-headers=0:pools=" +
           std::to_string(usableProcessors()) + ":ctu=32:min-cu-size=32:rd=1:no-deblock=1:vbv-maxrate=" +
           std::to_string(kilobits) + ":vbv-bufsize=" + std::to_string(std::max<std::int64_t>(1, kilobits / 5));
}

std::int64_t HardwareEncoder::averageBitRate(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return lowestBitRate;
    if (width > highestBitRate / bitsPerPixel / height) return highestBitRate;  // no overflow
    return std::clamp(width * height * bitsPerPixel, lowestBitRate, highestBitRate);
}

struct HardwareEncoder::Session {
    explicit Session(asio::any_io_executor work) : strand(asio::make_strand(std::move(work))) {}

    int width = 0;
    int height = 0;
    std::string name;
    ContextPtr ctx;
    BufferPtr device;
    AVPixelFormat softwareFormat = AV_PIX_FMT_NONE;
    std::unique_ptr<AVPacket, FreePacket> packet{av_packet_alloc()};
    std::optional<std::vector<Data>> parameterSets;
    // Frames run here one at a time; after release a frame not yet begun is not encoded.
    asio::strand<asio::any_io_executor> strand;
    std::atomic<bool> released{false};

    // Opens the named encoder for the size; the library's status on refusal.
    int open(const Candidate& candidate);
    VideoPicture::Layout layout() const {
        return softwareFormat == AV_PIX_FMT_NV12 ? VideoPicture::Layout::nv12 : VideoPicture::Layout::i420;
    }
    Result encode(VideoPicture picture, std::uint64_t sequence);
    int frameOf(VideoPicture picture, FramePtr& frame);
};

int HardwareEncoder::Session::open(const Candidate& candidate) {
    const AVCodec* codec = avcodec_find_encoder_by_name(candidate.name.c_str());
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    ContextPtr c(avcodec_alloc_context3(codec));
    if (!c) return AVERROR(ENOMEM);
    c->width = width;
    c->height = height;
    c->time_base = {1, framesPerSecond};
    c->framerate = {framesPerSecond, 1};
    c->gop_size = keyFrameInterval;
    c->max_b_frames = 0;
    c->bit_rate = averageBitRate(width, height);
    c->profile = FF_PROFILE_HEVC_MAIN;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_LOW_DELAY;
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    configureForLowDelay(c.get(), candidate.name);

    BufferPtr dev;
    AVPixelFormat sw = AV_PIX_FMT_NONE;
    if (candidate.name == "hevc_vaapi") {
        const auto node = renderNode();
        AVBufferRef* made = nullptr;
        if (int r = av_hwdevice_ctx_create(&made, AV_HWDEVICE_TYPE_VAAPI, node ? node->c_str() : nullptr, nullptr, 0); r < 0)
            return r;
        dev.reset(made);
        BufferPtr frames(av_hwframe_ctx_alloc(dev.get()));
        if (!frames) return AVERROR(ENOMEM);
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = width;
        fc->height = height;
        fc->initial_pool_size = 4;
        if (int r = av_hwframe_ctx_init(frames.get()); r < 0) return r;
        c->pix_fmt = AV_PIX_FMT_VAAPI;
        c->hw_frames_ctx = av_buffer_ref(frames.get());
        sw = AV_PIX_FMT_NV12;
    } else {
        // The encoder's own format among the two 4:2:0 layouts it may take from memory.
        for (const AVPixelFormat* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE && sw == AV_PIX_FMT_NONE; ++f)
            if (*f == AV_PIX_FMT_NV12 || *f == AV_PIX_FMT_YUV420P) sw = *f;
        if (sw == AV_PIX_FMT_NONE) return AVERROR(EINVAL);
        c->pix_fmt = sw;
    }
    if (int r = avcodec_open2(c.get(), codec, nullptr); r < 0) return r;

    parameterSets = AnnexB::parameterSets({c->extradata, static_cast<std::size_t>(std::max(c->extradata_size, 0))});
    softwareFormat = sw;
    device = std::move(dev);
    ctx = std::move(c);
    name = candidate.name;
    return 0;
}

namespace {

void freePicture(void* bytes, std::uint8_t* storage) {
    VideoPicture::freeStorage(storage, reinterpret_cast<std::uintptr_t>(bytes));
}

// The picture's planes in the other 4:2:0 layout: luma as it is, chroma apart or interleaved.
void rearrange(const VideoPicture& from, AVFrame* to) {
    const int w = from.width(), h = from.height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int y = 0; y < h; ++y)
        std::memcpy(to->data[0] + static_cast<std::size_t>(y) * to->linesize[0],
                    from.plane(0) + static_cast<std::size_t>(y) * from.stride(0), static_cast<std::size_t>(w));
    const bool toNV12 = from.layout() == VideoPicture::Layout::i420;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            if (toNV12) {
                std::uint8_t* out = to->data[1] + static_cast<std::size_t>(y) * to->linesize[1] + 2 * x;
                out[0] = from.plane(1)[static_cast<std::size_t>(y) * from.stride(1) + x];
                out[1] = from.plane(2)[static_cast<std::size_t>(y) * from.stride(2) + x];
            } else {
                const std::uint8_t* in = from.plane(1) + static_cast<std::size_t>(y) * from.stride(1) + 2 * x;
                to->data[1][static_cast<std::size_t>(y) * to->linesize[1] + x] = in[0];
                to->data[2][static_cast<std::size_t>(y) * to->linesize[2] + x] = in[1];
            }
        }
}

}  // namespace

// The picture as the library's frame: its own memory handed over when it is in the encoder's
// layout (the library would otherwise copy a frame it cannot reference), else rearranged once.
int HardwareEncoder::Session::frameOf(VideoPicture picture, FramePtr& frame) {
    frame.reset(av_frame_alloc());
    if (!frame) return AVERROR(ENOMEM);
    frame->format = softwareFormat;
    frame->width = width;
    frame->height = height;
    if (picture.layout() != layout()) {
        if (int r = av_frame_get_buffer(frame.get(), 0); r < 0) return r;
        rearrange(picture, frame.get());
        return 0;
    }
    for (int i = 0; i < picture.planes(); ++i) {
        frame->data[i] = picture.plane(i);
        frame->linesize[i] = static_cast<int>(picture.stride(i));
    }
    const std::size_t bytes = picture.bytes();
    std::uint8_t* storage = picture.releaseStorage();
    frame->buf[0] = av_buffer_create(storage, bytes, freePicture, reinterpret_cast<void*>(static_cast<std::uintptr_t>(bytes)), 0);
    if (!frame->buf[0]) {
        VideoPicture::freeStorage(storage, bytes);
        return AVERROR(ENOMEM);
    }
    return 0;
}

HardwareEncoder::Result HardwareEncoder::Session::encode(VideoPicture picture, std::uint64_t sequence) {
    const auto startedAt = std::chrono::steady_clock::now();
    if (sequence >= (std::uint64_t{1} << 63) || picture.width() != width || picture.height() != height)
        return Failure::status(AVERROR(EINVAL));
    FramePtr frame;
    if (int r = frameOf(std::move(picture), frame); r < 0) return Failure::status(r);
    AVFrame* submitted = frame.get();
    FramePtr hardwareFrame;
    if (ctx->hw_frames_ctx) {
        hardwareFrame.reset(av_frame_alloc());
        if (!hardwareFrame) return Failure::status(AVERROR(ENOMEM));
        if (int r = av_hwframe_get_buffer(ctx->hw_frames_ctx, hardwareFrame.get(), 0); r < 0) return Failure::status(r);
        if (int r = av_hwframe_transfer_data(hardwareFrame.get(), frame.get(), 0); r < 0) return Failure::status(r);
        submitted = hardwareFrame.get();
    }
    submitted->pts = static_cast<std::int64_t>(sequence);
    submitted->pkt_duration = 1;
    submitted->pict_type = AV_PICTURE_TYPE_NONE;
    if (int r = avcodec_send_frame(ctx.get(), submitted); r < 0) return Failure::status(r);

    // Whatever the encoder has now; a packet of an earlier frame (reported dropped back then)
    // is discarded, and no packet for this frame means it was dropped.
    std::optional<Data> bytes;
    while (true) {
        const int r = avcodec_receive_packet(ctx.get(), packet.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) return Failure::status(r);
        if (packet->pts == static_cast<std::int64_t>(sequence))
            bytes = AnnexB::lengthPrefixed({packet->data, static_cast<std::size_t>(packet->size)});
        av_packet_unref(packet.get());
    }
    if (!bytes || bytes->empty()) return Failure::status(0);
    if (!parameterSets) return Failure::format();
    return EncodedFrame{shared::VideoFormat{width, height, *parameterSets, std::nullopt, std::nullopt}, std::move(*bytes),
                        startedAt, std::chrono::steady_clock::now()};
}

HardwareEncoder::HardwareEncoder(int width, int height, asio::any_io_executor work, EncoderPolicy policy)
    : session_(std::make_shared<Session>(std::move(work))) {
    if (width < 1 || height < 1 || width > PixelBuffer::maximumSide || height > PixelBuffer::maximumSide)
        throw Failure::status(AVERROR(EINVAL));
    session_->width = width;
    session_->height = height;
    quietEncoderLog();
    int status = AVERROR_ENCODER_NOT_FOUND;
    for (const auto& candidate : candidates(policy)) {
        status = session_->open(candidate);
        if (status == 0) break;
    }
    if (status != 0) throw Failure::status(status);
}

HardwareEncoder::~HardwareEncoder() {
    session_->released = true;
    // The library's end joins its own threads: on the pool, after the frame being encoded.
    auto& strand = session_->strand;
    asio::post(strand, [session = std::move(session_)]() mutable { session.reset(); });
}

int HardwareEncoder::width() const {
    return session_->width;
}
int HardwareEncoder::height() const {
    return session_->height;
}
const std::string& HardwareEncoder::encoderName() const {
    return session_->name;
}

VideoPicture::Layout HardwareEncoder::pictureLayout() const {
    return session_->layout();
}

void HardwareEncoder::encode(VideoPicture picture, std::uint64_t sequence, Completion completion) {
    auto& strand = session_->strand;
    asio::post(strand, [session = session_, picture = std::move(picture), sequence,
                        completion = std::move(completion)]() mutable {
        if (session->released) return completion(Failure::status(AVERROR_EXIT));
        completion(session->encode(std::move(picture), sequence));
    });
}

}  // namespace zd::video
