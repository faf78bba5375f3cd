// fuzz-deps: zd_controller_core
// The command-line tool reads the controller's response file, and the video service the tool's
// output: the response and the records it carries may refuse arbitrary text, never crash.
#include <cstddef>
#include <cstdint>

#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"
#include "ControllerCore/Storage/ControlRecords.hpp"
#include "fuzz/TryDecode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto j = zd::fuzz::parseJson(data, size);
    if (!j) return 0;
    using namespace zd::core;
    using zd::fuzz::tryDecode;
    tryDecode<ControlResponse>(*j);
    tryDecode<ConnectionReport>(*j);
    tryDecode<WakeRecoveryStatus>(*j);
    // The checklist and the readiness rules hold for any environment that decodes.
    if (const auto environment = tryDecode<ConnectionEnvironment>(*j)) {
        (void)ConnectionReport(*environment);
        for (const auto mode : allDriftModes) {
            try {
                (void)environment->readiness(mode);
            } catch (const ControllerFailure&) {
            }
        }
    }
    return 0;
}
