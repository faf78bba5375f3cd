// fuzz-deps: zd_video_core
// Encoder output as the video service rewraps it: the first byte says whether the rest is a stream
// header (split into parameter sets) or a frame packet (rewritten with length prefixes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Support/ByteOrder.hpp"
#include "VideoCore/AnnexB.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    using namespace zd::video;
    if (data[0] % 2 == 0) {
        if (const auto sets = AnnexB::parameterSets(input)) {
            if (sets->size() != 3) std::abort();
            for (std::size_t i = 0; i < 3; ++i)
                if (AnnexB::nalType((*sets)[i]) != 32 + static_cast<int>(i)) std::abort();
        }
        return 0;
    }
    // Whatever comes out must parse back as length-prefixed units that fill it exactly.
    const auto frame = AnnexB::lengthPrefixed(input);
    std::size_t at = 0;
    while (at < frame.size()) {
        if (frame.size() - at < 4) std::abort();
        const std::size_t length = zd::readU32(&frame[at]);
        if (length == 0 || frame.size() - at - 4 < length) std::abort();
        const int type = AnnexB::nalType({&frame[at + 4], length});
        if (type >= 32 && type <= 34) std::abort();
        at += 4 + length;
    }
    return 0;
}
