// fuzz-deps: zd_controller_core
// Every controller record decoder meets arbitrary text: it may refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ControllerCore/ConnectionSnapshot.hpp"
#include "ControllerCore/Event.hpp"
#include "ControllerCore/Failure.hpp"
#include "ControllerCore/Modes.hpp"

namespace {
template <class T>
void tryDecode(const zd::Json& j) {
    try {
        auto v = zd::json::decode<T>(j);
        (void)zd::json::dumpCompact(zd::json::encode(v));
    } catch (const zd::DecodeError&) {
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zd::Json j;
    try {
        j = zd::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const zd::DecodeError&) {
        return 0;
    }
    using namespace zd::core;
    tryDecode<ConnectionSnapshot>(j);
    tryDecode<UniversalControlBasics>(j);
    tryDecode<ControllerFailure>(j);
    tryDecode<Event>(j);
    tryDecode<Device>(j);
    tryDecode<DisplayRecord>(j);
    tryDecode<DriftMode>(j);
    tryDecode<LinkState>(j);
    return 0;
}
