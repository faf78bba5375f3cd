// fuzz-deps: zd_controller_model
// The firewall tool's and the I/O registry tool's output as the diagnosis reads them, and the
// os-release text the export names the system by: any text, nested as deep as it likes, gives an
// answer or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/ProcessInfo.hpp"
#include "ZendriftController/Model/NativeBackend/ConnectionDiagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace Diagnostics = zd::controller::ConnectionDiagnostics;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)Diagnostics::firewallBlocksAll(text);
    (void)Diagnostics::usbIPadPresent(text);
    (void)zd::operatingSystemVersionString(text, "6.1.0");
    return 0;
}
