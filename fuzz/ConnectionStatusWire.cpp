// fuzz-deps: zd_shared
// A status frame as a server or client reads it: length, then a request or reply body.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Shared/Status/ConnectionStatusWire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace W = zd::shared::ConnectionStatusWire;
    const std::span<const std::uint8_t> input(data, size);
    if (size < 4) return 0;
    const auto length = W::bodyLength(input.first(4));
    if (!length || size - 4 < *length) return 0;
    const auto body = input.subspan(4, *length);
    if (auto r = W::decodeBody<W::Request>(body)) (void)W::frame(*r);
    if (auto r = W::decodeBody<W::Reply>(body)) (void)W::frame(*r);
    return 0;
}
