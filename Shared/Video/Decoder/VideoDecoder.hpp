#pragma once

// The receiving end of the video wire: format messages and frame payloads back into pictures.
// No program of the Mac side calls this; it is the library a receiver of the stream uses.
//
// Frames are HEVC access units whose NAL units each start with a 4-byte big-endian length, as
// described by the three parameter sets of the stream's VideoFormat. Pictures come out as two
// planes of 8-bit Y'CbCr 4:2:0 in video range: full-size luma, then half-size interleaved Cb/Cr.
//
// Neither class has a lock: construct, configure and decode from one thread or serial queue. The
// decoding itself is synchronous here, so a completion may run before decode returns; the owner
// moves results to its own queue as it would from a decoder thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "Shared/Video/VideoMessages.hpp"
#include "Shared/Video/VideoWire.hpp"
#include "Support/Base64.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

class HardwareVideoDecoderFailure : public Error {
public:
    enum class Kind {
        // The decoding library refused; the code is its status, 0 when it reported success but
        // delivered nothing.
        status,
        // The format or the frame failed one of our checks, or there is no decoder.
        invalid,
    };

    static HardwareVideoDecoderFailure status(std::int32_t code);
    static HardwareVideoDecoderFailure invalid();

    Kind kind() const noexcept { return kind_; }
    std::int32_t statusCode() const noexcept { return statusCode_; }

    friend bool operator==(const HardwareVideoDecoderFailure& a, const HardwareVideoDecoderFailure& b) noexcept {
        return a.kind_ == b.kind_ && a.statusCode_ == b.statusCode_;
    }

private:
    HardwareVideoDecoderFailure(Kind kind, std::int32_t code);
    Kind kind_;
    std::int32_t statusCode_;
};

// A time as a count of 1/timescale seconds.
struct VideoTime {
    std::int64_t value = 0;
    std::int32_t timescale = 60;

    double seconds() const { return static_cast<double>(value) / timescale; }
    friend bool operator==(const VideoTime&, const VideoTime&) = default;
};

// One decoded picture, '420v': two-plane 8-bit Y'CbCr 4:2:0, video range.
struct VideoImageBuffer {
    static constexpr std::uint32_t pixelFormat = 0x34323076;

    std::int64_t width = 0;
    std::int64_t height = 0;
    // width × height samples, rows bytesPerRow apart.
    Data luma;
    std::int64_t lumaBytesPerRow = 0;
    // ⌈height/2⌉ rows of ⌈width/2⌉ Cb, Cr pairs.
    Data chroma;
    std::int64_t chromaBytesPerRow = 0;
    VideoTime presentationTime;
    VideoTime duration;
};

class HardwareVideoDecoder {
public:
    using Failure = HardwareVideoDecoderFailure;
    using Result = std::variant<VideoImageBuffer, Failure>;
    using Completion = std::function<void(Result)>;

    static constexpr std::size_t largestFrame = VideoWire::maximumPacket;
    static constexpr VideoTime frameDuration{1, 60};

    // One decoding session for the format. Raises invalid for a format that is not valid or whose
    // parameter sets describe another picture size, status when the library refuses them.
    explicit HardwareVideoDecoder(const VideoFormat& format);
    // Pictures still held back for reordering are delivered; completions that got none are told so.
    ~HardwareVideoDecoder();
    HardwareVideoDecoder(const HardwareVideoDecoder&) = delete;
    HardwareVideoDecoder& operator=(const HardwareVideoDecoder&) = delete;

    // Calls the completion exactly once, with the picture (presentation time sequence/60 s) or the
    // failure. Refusals (an empty frame, one over largestFrame, a sequence of 2^63 or more, a
    // library error) come before decode returns, on the caller's thread.
    void decode(std::span<const std::uint8_t> frame, std::uint64_t sequence, Completion completion);

    // The size the parameter sets describe.
    std::int64_t width() const;
    std::int64_t height() const;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

// Keeps the decoder of the current format and builds a new one only when the format really changes.
class VideoDecoderPipeline {
public:
    bool ready() const { return decoder_ != nullptr; }
    const HardwareVideoDecoder* decoder() const { return decoder_.get(); }
    const std::optional<VideoFormat>& currentFormat() const { return currentFormat_; }

    // The same size and parameter sets (the source size does not count) keep the decoder. A failure
    // leaves the previous decoder and format in use.
    void configure(const VideoFormat& format);
    // As HardwareVideoDecoder::decode; without a decoder the completion gets invalid.
    void decode(std::span<const std::uint8_t> frame, std::uint64_t sequence,
                HardwareVideoDecoder::Completion completion);

private:
    std::unique_ptr<HardwareVideoDecoder> decoder_;
    std::optional<VideoFormat> currentFormat_;
};

}  // namespace zd::shared
