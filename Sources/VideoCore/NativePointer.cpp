/*
 * Reads monitor rectangles and the pointer from an X server, and joins rectangles into one
 * bounding box. Both readers go through open(), which connects on the first call and leaves the
 * connection for later ones; while connecting fails, they return nullopt and the next call tries
 * again. The coordinates are those of the default root window, so the pointer can be compared with
 * the rectangles directly.
 */
#include "VideoCore/NativePointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace zd::video {

namespace {

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }
// Without this, Xlib ends the process when the display goes away.
int ignoreXIOErrors(Display*) { return 0; }

class X11PointerSource final : public NativePointerSource {
public:
    explicit X11PointerSource(std::string name) : name_(std::move(name)) {}
    ~X11PointerSource() override {
        if (display_) XCloseDisplay(display_);
    }

    std::optional<std::vector<DesktopRect>> activeDisplays() override {
        if (!open()) return std::nullopt;
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
        if (!monitors) return std::nullopt;
        std::vector<DesktopRect> out;
        for (int i = 0; i < count && out.size() < largestDisplayCount; ++i)
            out.push_back({double(monitors[i].x), double(monitors[i].y), double(monitors[i].width),
                           double(monitors[i].height)});
        XRRFreeMonitors(monitors);
        if (out.empty()) {
            // A screen without RandR monitors is one display of the screen's size.
            const int screen = DefaultScreen(display_);
            out.push_back({0, 0, double(DisplayWidth(display_, screen)), double(DisplayHeight(display_, screen))});
        }
        return out;
    }

    std::optional<DesktopPoint> pointer() override {
        if (!open()) return std::nullopt;
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, winX = 0, winY = 0;
        unsigned mask = 0;
        // False means the pointer is on another screen than this root window, where rootX and
        // rootY would not fit the rectangles above.
        if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &mask))
            return std::nullopt;
        return DesktopPoint{double(rootX), double(rootY)};
    }

private:
    bool open() {
        if (display_) return true;
        // Xlib's handlers are process-wide, so this replaces them for the process's other X
        // connections too.
        XSetErrorHandler(ignoreXErrors);
        XSetIOErrorHandler(ignoreXIOErrors);
        display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
        return display_ != nullptr;
    }

    std::string name_;
    Display* display_ = nullptr;
};

}  // namespace

std::shared_ptr<NativePointerSource> x11PointerSource(std::string display) {
    return std::make_shared<X11PointerSource>(std::move(display));
}

std::optional<DesktopRect> unionOf(const std::vector<DesktopRect>& displays) {
    if (displays.empty()) return std::nullopt;
    // Starting from the first rectangle and not from 0 keeps the origin out of the result: {100,
    // 0, 200, 50} and {300, 0, 100, 80} give {100, 0, 300, 80}.
    double minX = displays[0].x, minY = displays[0].y, maxX = displays[0].maxX(), maxY = displays[0].maxY();
    for (const auto& d : displays) {
        minX = std::min(minX, d.x);
        minY = std::min(minY, d.y);
        maxX = std::max(maxX, d.maxX());
        maxY = std::max(maxY, d.maxY());
    }
    return DesktopRect{minX, minY, maxX - minX, maxY - minY};
}

}  // namespace zd::video
