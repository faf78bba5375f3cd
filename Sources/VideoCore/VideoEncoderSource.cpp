#include "VideoCore/VideoEncoderSource.hpp"

namespace zd::video {

namespace {

class HardwareFrameEncoder final : public FrameEncoder {
public:
    HardwareFrameEncoder(int width, int height) : encoder_(width, height) {}
    int width() const override { return encoder_.width(); }
    int height() const override { return encoder_.height(); }
    void encode(PixelBuffer pixels, std::uint64_t sequence, HardwareEncoder::Completion completion) override {
        encoder_.encode(std::move(pixels), sequence, std::move(completion));
    }

private:
    HardwareEncoder encoder_;
};

}  // namespace

FrameEncoderFactory hardwareEncoders() {
    return [](int width, int height) -> std::unique_ptr<FrameEncoder> {
        return std::make_unique<HardwareFrameEncoder>(width, height);
    };
}

}  // namespace zd::video
