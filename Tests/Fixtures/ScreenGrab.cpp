// Xlib's macros stay in this file (it is kept out of the suite's unity file).
#include "Tests/Fixtures/ScreenGrab.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zd::testing {

QImage grabScreen(const std::string& display) {
    ::Display* x = XOpenDisplay(display.c_str());
    if (!x) return {};
    const Window root = DefaultRootWindow(x);
    XWindowAttributes a{};
    XGetWindowAttributes(x, root, &a);
    XImage* image =
        XGetImage(x, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    QImage out;
    if (image) {
        out = QImage(a.width, a.height, QImage::Format_RGB32);
        for (int y = 0; y < a.height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int px = 0; px < a.width; ++px)
                row[px] = 0xFF000000u | static_cast<QRgb>(XGetPixel(image, px, y) & 0xFFFFFFu);
        }
        XDestroyImage(image);
    }
    XCloseDisplay(x);
    return out;
}

}  // namespace zd::testing
