#pragma once

// The menu-bar icon with the update reminder's badge: the base image with a round hole punched at
// its top right and an upward arrow drawn in it, marked as a mask so that the tray tints it like
// the base.

#include <QIcon>
#include <QImage>

namespace zd::controller {

class MenuUpdateIcon {
public:
    // The base image itself without an update; otherwise a badged copy of its size.
    static QImage image(const QImage& base, bool hasUpdate);
    // The same as an icon marked as a mask image.
    static QIcon icon(const QImage& base, bool hasUpdate);
};

}  // namespace zd::controller
