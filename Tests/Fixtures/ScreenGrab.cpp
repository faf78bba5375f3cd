// Xlib's macros stay in this file (it is kept out of the suite's unity file).
#include "Tests/Fixtures/ScreenGrab.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstring>

namespace zd::testing {

namespace {

Display* screenGrabDisplay(void* connection) { return static_cast<Display*>(connection); }

// Whether a request failed while the handler was installed.
bool screenGrabFailed = false;
int screenGrabNoteError(Display*, XErrorEvent*) {
    screenGrabFailed = true;
    return 0;
}

// Whether the requests went through; a refusal comes as an error, which Xlib's own handler would
// end the process for.
template <typename Requests>
bool screenGrabAccepted(Display* x, Requests requests) {
    screenGrabFailed = false;
    const auto previous = XSetErrorHandler(screenGrabNoteError);
    const bool sent = requests();
    XSync(x, False);
    XSetErrorHandler(previous);
    return sent && !screenGrabFailed;
}

// A segment of shared memory attached to the connection, with an image over it; null where the
// server or the segment refuses.
XImage* screenGrabShare(Display* x, int width, int height, XShmSegmentInfo& segment) {
    if (!XShmQueryExtension(x)) return nullptr;
    const int screen = DefaultScreen(x);
    XImage* image = XShmCreateImage(x, DefaultVisual(x, screen), unsigned(DefaultDepth(x, screen)), ZPixmap, nullptr,
                                    &segment, unsigned(width), unsigned(height));
    if (!image) return nullptr;
    segment.shmid = ::shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * std::size_t(height), IPC_CREAT | 0600);
    void* memory = segment.shmid < 0 ? reinterpret_cast<void*>(-1) : ::shmat(segment.shmid, nullptr, 0);
    const bool attached = memory != reinterpret_cast<void*>(-1) && [&] {
        segment.shmaddr = image->data = static_cast<char*>(memory);
        segment.readOnly = False;
        return screenGrabAccepted(x, [&] { return XShmAttach(x, &segment) != 0; });
    }();
    // Gone with the last detach.
    if (segment.shmid >= 0) ::shmctl(segment.shmid, IPC_RMID, nullptr);
    if (attached) return image;
    if (memory != reinterpret_cast<void*>(-1)) ::shmdt(memory);
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
}

// The image's pixels as Qt's 32-bit ones with the unused byte set: a 24-bit screen comes in Qt's
// order and is copied row by row, any other layout a pixel at a time.
void screenGrabPixels(XImage* image, int width, int height, std::uint32_t* out) {
    const bool sameLayout = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                            image->red_mask == 0xFF0000u && image->green_mask == 0xFF00u && image->blue_mask == 0xFFu;
    for (int y = 0; y < height; ++y) {
        std::uint32_t* row = out + std::ptrdiff_t(y) * width;
        if (sameLayout) {
            std::memcpy(row, image->data + std::ptrdiff_t(y) * image->bytes_per_line, std::size_t(width) * 4);
            for (int px = 0; px < width; ++px) row[px] |= 0xFF000000u;
        } else {
            for (int px = 0; px < width; ++px)
                row[px] = 0xFF000000u | static_cast<std::uint32_t>(XGetPixel(image, px, y) & 0xFFFFFFu);
        }
    }
}

}  // namespace

ScreenGrabber::ScreenGrabber(const std::string& display) : connection_(XOpenDisplay(display.c_str())) {
    if (!connection_) return;
    Display* x = screenGrabDisplay(connection_);
    XWindowAttributes a{};
    XGetWindowAttributes(x, DefaultRootWindow(x), &a);
    width_ = a.width;
    height_ = a.height;
    auto segment = std::make_shared<XShmSegmentInfo>();
    if (XImage* image = screenGrabShare(x, width_, height_, *segment)) {
        sharedImage_ = image;
        segment_ = segment;
    }
}

ScreenGrabber::~ScreenGrabber() {
    if (!connection_) return;
    Display* x = screenGrabDisplay(connection_);
    if (auto* image = static_cast<XImage*>(sharedImage_)) {
        auto* segment = static_cast<XShmSegmentInfo*>(segment_.get());
        XShmDetach(x, segment);
        XSync(x, False);
        ::shmdt(segment->shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
    }
    XCloseDisplay(x);
}

bool ScreenGrabber::grab() {
    if (!connection_) return false;
    Display* x = screenGrabDisplay(connection_);
    const Window root = DefaultRootWindow(x);
    XImage* image = static_cast<XImage*>(sharedImage_);
    const bool shared =
        image && screenGrabAccepted(x, [&] { return XShmGetImage(x, root, image, 0, 0, AllPlanes) != 0; });
    if (!shared) image = XGetImage(x, root, 0, 0, unsigned(width_), unsigned(height_), AllPlanes, ZPixmap);
    if (!image) return false;
    // The new grab beside the last, compared, then kept.
    next_.resize(std::size_t(width_) * std::size_t(height_));
    screenGrabPixels(image, width_, height_, next_.data());
    if (!shared) XDestroyImage(image);
    const bool changed = !grabbed_ || next_ != pixels_;
    pixels_.swap(next_);
    grabbed_ = true;
    return changed;
}

QImage ScreenGrabber::image() const {
    if (!grabbed_) return {};
    QImage out(width_, height_, QImage::Format_RGB32);
    for (int y = 0; y < height_; ++y)
        std::memcpy(out.scanLine(y), pixels_.data() + std::ptrdiff_t(y) * width_, std::size_t(width_) * 4);
    return out;
}

QImage grabScreen(const std::string& display) {
    ScreenGrabber grabber(display);
    return grabber.grab() ? grabber.image() : QImage();
}

}  // namespace zd::testing
