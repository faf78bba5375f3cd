#pragma once

// The HEVC encoder of the video service: BGRA pictures of the screen in, HEVC frames out, each
// with its format (size and the three parameter sets) so that the caller can announce a new
// format whenever it changes. It opens FFmpeg's hardware encoders (VA-API where a render node
// exists, then NVENC, then Quick Sync) and the software encoder only where the policy allows it,
// always for real-time use: no frame reordering, no look-ahead, nothing held back, so a frame's
// result comes before the next frame is given. One encoder serves one picture size. Frames are
// encoded one at a time on the executor given (the program's pool for blocking work), the
// software encoder's own threads spread over the processors the process may use.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "Shared/Video/VideoMessages.hpp"
#include "Support/Base64.hpp"
#include "Support/Error.hpp"
#include "VideoCore/PixelBuffer.hpp"

namespace zd::video {

class HardwareEncoderFailure : public Error {
public:
    enum class Kind {
        // The encoding library refused; the code is its status. A frame the encoder dropped has 0.
        status,
        // The encoder's stream header did not hold the three parameter sets.
        format,
    };

    static HardwareEncoderFailure status(std::int32_t code);
    static HardwareEncoderFailure format();

    Kind kind() const noexcept { return kind_; }
    std::int32_t statusCode() const noexcept { return statusCode_; }

    friend bool operator==(const HardwareEncoderFailure& a, const HardwareEncoderFailure& b) noexcept {
        return a.kind_ == b.kind_ && a.statusCode_ == b.statusCode_;
    }

private:
    HardwareEncoderFailure(Kind kind, std::int32_t code);
    Kind kind_;
    std::int32_t statusCode_;
};

// Hardware encoders only, unless $ZENDRIFT_ALLOW_SOFTWARE_ENCODER is "1" (tests and the demo,
// which run where there is no GPU).
struct EncoderPolicy {
    static constexpr const char* environmentKey = "ZENDRIFT_ALLOW_SOFTWARE_ENCODER";

    bool allowSoftware = false;

    static EncoderPolicy fromEnvironment();
};

struct EncodedFrame {
    // Width, height and parameter sets; the source size is the caller's to add.
    shared::VideoFormat format;
    // The frame's NAL units, each after its 4-byte big-endian length, without parameter sets.
    Data bytes;
    // When the encoder began the frame, and when it gave it.
    std::chrono::steady_clock::time_point startedAt = {}, encodedAt = {};
};

class HardwareEncoder {
public:
    using Failure = HardwareEncoderFailure;
    using Result = std::variant<EncodedFrame, Failure>;
    using Completion = std::function<void(Result)>;

    static constexpr int framesPerSecond = 60;
    static constexpr int keyFrameInterval = 120;

    // width × height × 6 bits per second, at least 30 Mbit/s and at most 120 Mbit/s.
    static std::int64_t averageBitRate(std::int64_t width, std::int64_t height);
    // The software encoder's own settings (beyond its fastest preset tuned for no delay) for an
    // average bit rate, as the library takes them.
    static std::string softwareParameters(std::int64_t bitRate);
    // Whether the software encoder's worker threads keep the process's priority and processors,
    // which the library would otherwise change (EncoderThreads.cpp; the program exports its answers).
    static bool softwareThreadsKeepTheirPlace();

    // Opens the first encoder the policy allows that accepts the size; throws Failure (status of
    // the last refusal) when none does. Frames are encoded on `work`.
    HardwareEncoder(int width, int height, asio::any_io_executor work,
                    EncoderPolicy policy = EncoderPolicy::fromEnvironment());
    // Frames not yet begun complete with a failure; the one being encoded completes as it would,
    // and the library's encoder is closed on `work` after it. Nothing here waits.
    ~HardwareEncoder();
    HardwareEncoder(const HardwareEncoder&) = delete;
    HardwareEncoder& operator=(const HardwareEncoder&) = delete;

    int width() const;
    int height() const;
    // The library's name of the encoder in use ("hevc_vaapi", "libx265", …).
    const std::string& encoderName() const;
    // The layout it takes pictures in without rearranging them.
    VideoPicture::Layout pictureLayout() const;

    // Encodes the picture as frame `sequence` (presentation time sequence/60 s, duration 1/60 s).
    // The completion runs exactly once, on `work`: the frame, a failure, or status 0 for a frame
    // the encoder dropped. A picture of another size or a sequence of 2^63 or more is a failure.
    void encode(VideoPicture picture, std::uint64_t sequence, Completion completion);

private:
    struct Session;
    std::shared_ptr<Session> session_;
};

}  // namespace zd::video
