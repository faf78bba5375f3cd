// fuzz-deps: zd_video_core
// Whatever the control tool prints, up to the output limit, read by the four reducers of the
// Sidecar bridge: they never throw, and their outcomes hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "VideoCore/VideoSidecarBridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace reply = zd::video::sidecar_reply;
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const auto parsed = reply::parse(output);
    const auto entry = reply::entry(parsed);
    const auto release = reply::release(parsed);
    const bool verified = reply::ipadModeVerified(parsed);
    const auto reason = reply::ipadModeReason(parsed);
    const auto targets = reply::targets(parsed);
    if (entry.reason.empty() || release.reason.empty()) std::abort();
    if (release.releasedCurrentSidecar && !release.released) std::abort();
    if (verified != reason.empty()) std::abort();
    if (targets.targets.has_value() != targets.reason.empty()) std::abort();
    if (!parsed && (entry.connected || release.released || verified || targets.targets)) std::abort();
    return 0;
}
