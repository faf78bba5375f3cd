#pragma once

// The readers of the setup model's status: what the job tool and the disk tool print, and the
// texts made from them. Pure, so the fuzz targets and tests reach them without a model.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ControllerCore/Readiness/ReadinessProbes.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Published.hpp"

namespace zd::controller {

namespace setupStatus {

// A job listing of a running job: "state = running" and a "pid = " line.
bool jobRunning(std::string_view listing);
// The disk-encryption note for the disk tool's output (none: the tool failed to run).
std::string fileVaultNote(const std::optional<std::string>& output);
// The setup notice after a probe: empty when the server answered, else the readiness text.
std::string sharingNotice(core::ScreenSharingReadiness readiness);
// Whether two regular files differ in content; absent when either is missing or unreadable.
std::optional<bool> filesDiffer(const std::filesystem::path& a, const std::filesystem::path& b);
// The shared pairing record at the path; nothing when it is missing, unreadable or invalid.
std::optional<shared::WirelessPairing> sharedPairingRecord(const std::filesystem::path& url);

}  // namespace setupStatus

// Clears a setup operation's busy flag however the operation ends.
class BusyScope {
public:
    explicit BusyScope(Published<bool>& flag) : flag_(flag) {}
    ~BusyScope() { flag_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    Published<bool>& flag_;
};

}  // namespace zd::controller
