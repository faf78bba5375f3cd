/*
 * Turns text into a square image of a QR code with one pixel value per entry, row by row: 0 for
 * dark and 255 for light.
 */
#include <qrencode.h>

#include <memory>

#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

namespace zd::controller {

std::optional<QRImage> QRImage::encode(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    // The encoder returns null when it fails, for instance on text too long for one code.
    if (!code || code->width <= 0) return std::nullopt;
    const int modules = code->width;
    QRImage image;
    image.size = modules * moduleScale;
    // Everything starts light, so the loop below writes the dark pixels alone.
    image.pixels.assign(static_cast<std::size_t>(image.size) * static_cast<std::size_t>(image.size), 255);
    // Integer division maps a pixel back to its module: with a moduleScale of 4, pixel x 9, y 5
    // would read column 2, row 1.
    for (int y = 0; y < image.size; ++y)
        for (int x = 0; x < image.size; ++x)
            // The low bit of each module is its colour: 1 is dark.
            if (code->data[(y / moduleScale) * modules + x / moduleScale] & 1)
                image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.size) +
                             static_cast<std::size_t>(x)] = 0;
    return image;
}

}  // namespace zd::controller
