#include "VideoCore/HardwareEncoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "VideoCore/AnnexB.hpp"
#include "VideoCore/PictureConversion.hpp"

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
        // One frame at a time, its rows spread over a pool of one thread per usable processor.
        const std::string params = "log-level=error:info=0:bframes=0:rc-lookahead=0:frame-threads=1:repeat-headers=0:pools=" +
                                   std::to_string(usableProcessors());
        setOption(ctx, "x265-params", params.c_str());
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

std::int64_t HardwareEncoder::averageBitRate(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return lowestBitRate;
    if (width > highestBitRate / bitsPerPixel / height) return highestBitRate;  // no overflow
    return std::clamp(width * height * bitsPerPixel, lowestBitRate, highestBitRate);
}

struct HardwareEncoder::Session {
    struct Job {
        PixelBuffer pixels;
        std::uint64_t sequence;
        Completion completion;
    };

    int width = 0;
    int height = 0;
    std::string name;
    ContextPtr ctx;
    BufferPtr device;
    AVPixelFormat softwareFormat = AV_PIX_FMT_NONE;
    FramePtr picture;
    std::unique_ptr<AVPacket, FreePacket> packet{av_packet_alloc()};
    std::optional<std::vector<Data>> parameterSets;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::thread worker;

    // Opens the named encoder for the size; the library's status on refusal.
    int open(const Candidate& candidate);
    void run();
    Result encode(const PixelBuffer& pixels, std::uint64_t sequence);
    int fillPicture(const PixelBuffer& pixels, AVFrame*& submitted, FramePtr& hardwareFrame);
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

    FramePtr pic(av_frame_alloc());
    if (!pic) return AVERROR(ENOMEM);
    pic->format = sw;
    pic->width = width;
    pic->height = height;
    if (int r = av_frame_get_buffer(pic.get(), 0); r < 0) return r;

    parameterSets = AnnexB::parameterSets({c->extradata, static_cast<std::size_t>(std::max(c->extradata_size, 0))});
    picture = std::move(pic);
    softwareFormat = sw;
    device = std::move(dev);
    ctx = std::move(c);
    name = candidate.name;
    return 0;
}

int HardwareEncoder::Session::fillPicture(const PixelBuffer& pixels, AVFrame*& submitted, FramePtr& hardwareFrame) {
    // The encoder may still hold the previous picture; then a fresh buffer is taken.
    if (int r = av_frame_make_writable(picture.get()); r < 0) return r;
    // BT.709 in video range, as the stream's colour description says.
    const auto stride = [&](int plane) { return static_cast<std::size_t>(picture->linesize[plane]); };
    if (softwareFormat == AV_PIX_FMT_NV12)
        convertToNV12(pixels, picture->data[0], stride(0), picture->data[1], stride(1));
    else
        convertToI420(pixels, picture->data[0], stride(0), picture->data[1], stride(1), picture->data[2], stride(2));
    submitted = picture.get();
    if (ctx->hw_frames_ctx) {
        hardwareFrame.reset(av_frame_alloc());
        if (!hardwareFrame) return AVERROR(ENOMEM);
        if (int r = av_hwframe_get_buffer(ctx->hw_frames_ctx, hardwareFrame.get(), 0); r < 0) return r;
        if (int r = av_hwframe_transfer_data(hardwareFrame.get(), picture.get(), 0); r < 0) return r;
        submitted = hardwareFrame.get();
    }
    return 0;
}

HardwareEncoder::Result HardwareEncoder::Session::encode(const PixelBuffer& pixels, std::uint64_t sequence) {
    if (sequence >= (std::uint64_t{1} << 63) || pixels.width() != width || pixels.height() != height)
        return Failure::status(AVERROR(EINVAL));
    AVFrame* submitted = nullptr;
    FramePtr hardwareFrame;
    if (int r = fillPicture(pixels, submitted, hardwareFrame); r < 0) return Failure::status(r);
    const auto convertedAt = std::chrono::steady_clock::now();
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
                        convertedAt, std::chrono::steady_clock::now()};
}

void HardwareEncoder::Session::run() {
    std::unique_lock guard(lock);
    while (true) {
        wake.wait(guard, [&] { return stopping || !jobs.empty(); });
        if (stopping) break;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        guard.unlock();
        auto result = encode(job.pixels, job.sequence);
        job.completion(std::move(result));
        guard.lock();
    }
    auto left = std::move(jobs);
    jobs.clear();
    guard.unlock();
    for (auto& job : left) job.completion(Failure::status(AVERROR_EXIT));
}

HardwareEncoder::HardwareEncoder(int width, int height, EncoderPolicy policy) : session_(std::make_shared<Session>()) {
    if (width < 1 || height < 1 || width > PixelBuffer::maximumSide || height > PixelBuffer::maximumSide)
        throw Failure::status(AVERROR(EINVAL));
    session_->width = width;
    session_->height = height;
    int status = AVERROR_ENCODER_NOT_FOUND;
    for (const auto& candidate : candidates(policy)) {
        status = session_->open(candidate);
        if (status == 0) break;
    }
    if (status != 0) throw Failure::status(status);
    session_->worker = std::thread([session = session_] { session->run(); });
}

HardwareEncoder::~HardwareEncoder() {
    {
        std::lock_guard guard(session_->lock);
        session_->stopping = true;
    }
    session_->wake.notify_all();
    // A completion may drop the last reference to its encoder on the encoder's own thread.
    if (session_->worker.get_id() == std::this_thread::get_id()) {
        session_->worker.detach();
    } else {
        session_->worker.join();
    }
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

void HardwareEncoder::encode(PixelBuffer pixels, std::uint64_t sequence, Completion completion) {
    {
        std::lock_guard guard(session_->lock);
        session_->jobs.push_back({std::move(pixels), sequence, std::move(completion)});
    }
    session_->wake.notify_one();
}

}  // namespace zd::video
