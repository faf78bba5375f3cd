#pragma once

#include <QImage>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zd::testing {

// The whole screen of an X display (":N"); a null image when it cannot be reached.
QImage grabScreen(const std::string& display);

// The screen of one display grabbed again and again into the same memory, shared with the server
// where it offers that: a grab costs the server's copy of the screen and no more. Make it after
// the display and end it before.
class ScreenGrabber {
public:
    explicit ScreenGrabber(const std::string& display);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // Grabs the screen; whether it differs from the last grab (true for the first, false when the
    // display cannot be reached).
    bool grab();
    // The last grab; a null image before the first.
    QImage image() const;

private:
    void* connection_ = nullptr;
    // The segment's XShmSegmentInfo and its XImage, where the server shares memory.
    std::shared_ptr<void> segment_;
    void* sharedImage_ = nullptr;
    int width_ = 0, height_ = 0;
    // The last grab's pixels, a row after the other, and the memory the next one comes into.
    std::vector<std::uint32_t> pixels_, next_;
    bool grabbed_ = false;
};

}  // namespace zd::testing
