// fuzz-deps: zd_shared
// The first byte picks a decoder; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Shared/Video/VideoGeometry.hpp"
#include "Shared/Video/VideoMessages.hpp"
#include "Shared/Video/VideoWire.hpp"

// Decodes the input as a packet stream, a cursor shape, a control message or a video format, and
// encodes again what the last three accept. A wire failure or decode error is a normal refusal;
// other exceptions escape. Empty input returns early, as it has no selector byte and size - 1
// would wrap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    using namespace zd::shared;
    try {
        switch (data[0] % 4) {
            case 0: {
                // A stream of packets, read as the channel would.
                std::size_t at = 0;
                // Comparing the bytes left avoids adding an untrusted length to the position,
                // which therefore stays within the input.
                while (input.size() - at >= 4) {
                    const auto length = VideoWire::size(input.subspan(at, 4));
                    at += 4;
                    if (input.size() - at < length) break;
                    (void)VideoWire::kindFromRaw(input[at]);
                    at += length;
                }
                break;
            }
            case 1: (void)VideoCursorShape::decode(input).encoded(); break;
            case 2: (void)VideoControl::decode(input).encoded(); break;
            case 3: {
                const auto f = VideoFormat::decode(input);
                (void)f.valid();
                (void)f.encoded();
                break;
            }
        }
    } catch (const VideoWireFailure&) {
    } catch (const zd::DecodeError&) {
    }
    return 0;
}
