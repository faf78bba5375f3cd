// fuzz-deps: zd_controller_model
// Arbitrary output of the job tool, systemd, lsblk and the disk tool: every reader answers, none
// throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/SystemJobs.hpp"
#include "ZendriftController/Model/ConnectionSetup/SetupStatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)zd::controller::setupStatus::jobRunning(text);
    (void)zd::controller::setupStatus::fileVaultNote(std::string(text));
    (void)zd::platform::parseUnitState(text);
    (void)zd::platform::rootOnCryptDevice(text);
    return 0;
}
