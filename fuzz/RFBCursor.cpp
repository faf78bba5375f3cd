// fuzz-deps: zd_video_core
// The screen-sharing server's cursor as the client library hands it over. The first bytes give
// its size, hot spot and pixel format; the rest is split into pixels and mask as the sizes say.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "VideoCore/RFBCursor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    using zd::video::RFBCursor;
    using zd::video::RFBPixelFormat;
    const int width = data[0] % 40, height = data[1] % 40;
    const int bits = (data[2] % 4 + 1) * 8;  // 8, 16, 24 (refused) or 32
    const RFBPixelFormat format{bits, (data[3] & 1) != 0, data[4] | (data[5] & 1) << 8, data[6], data[7],
                                data[8] % 40, data[9] % 40, data[10] % 40};
    const std::span<const std::uint8_t> rest(data + 12, size - 12);
    // Usually the sizes the library would give; sometimes off by the last byte's say.
    const std::size_t pixelBytes = static_cast<std::size_t>(width) * height * (bits / 8) + (data[11] & 3);
    const std::size_t cut = std::min(pixelBytes, rest.size());
    const auto cursor = RFBCursor::fromServer(rest.subspan(0, cut), rest.subspan(cut), width, height, data[0] / 40,
                                              data[1] / 40, format);
    if (cursor && !cursor->empty()) {
        if (cursor->rgba.size() != static_cast<std::size_t>(width * height * 4)) std::abort();
        for (std::size_t i = 3; i < cursor->rgba.size(); i += 4)
            if (cursor->rgba[i] != 0 && cursor->rgba[i] != 255) std::abort();
    }
    return 0;
}
