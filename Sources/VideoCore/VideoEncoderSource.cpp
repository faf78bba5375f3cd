/*
 * Adapts HardwareEncoder to the FrameEncoder interface by forwarding each call, and supplies the
 * factory that makes one for each requested size.
 */
#include "VideoCore/VideoEncoderSource.hpp"

namespace zd::video {

namespace {

class HardwareFrameEncoder final : public FrameEncoder {
public:
    HardwareFrameEncoder(int width, int height, asio::any_io_executor work) : encoder_(width, height, std::move(work)) {}
    int width() const override { return encoder_.width(); }
    int height() const override { return encoder_.height(); }
    VideoPicture::Layout pictureLayout() const override { return encoder_.pictureLayout(); }
    void encode(VideoPicture picture, std::uint64_t sequence, HardwareEncoder::Completion completion) override {
        encoder_.encode(std::move(picture), sequence, std::move(completion));
    }

private:
    HardwareEncoder encoder_;
};

}  // namespace

FrameEncoderFactory hardwareEncoders(asio::any_io_executor work) {
    // The factory keeps its own executor and copies it into each encoder, so it can be called
    // again whenever the picture size changes.
    return [work = std::move(work)](int width, int height) -> std::unique_ptr<FrameEncoder> {
        return std::make_unique<HardwareFrameEncoder>(width, height, work);
    };
}

}  // namespace zd::video
