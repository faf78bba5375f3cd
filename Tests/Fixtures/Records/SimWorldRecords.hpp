/*
 * Maps the simulated services' type names to codecs for replaying their golden cases. Every entry
 * uses recordOutcome, so each type needs a static fromJson and a toJson, and a change to either
 * that alters the compact encoding or an error's text shows up as a mismatch.
 */
#pragma once

// The simulated services' records in the record cases.

#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Bluetooth.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/Firewall.hpp"
#include "SimWorld/LoginItem.hpp"
#include "SimWorld/Power.hpp"
#include "SimWorld/Session.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/SystemJobs.hpp"
#include "SimWorld/Usb.hpp"
#include "SimWorld/WiFi.hpp"
#include "SimWorld/Workspace.hpp"
#include "Tests/Fixtures/RecordGolden.hpp"

namespace zd::testing {

// Builds a new map on each call, for expectRecordsAsGolden to look up a codec by a case's type.
inline std::map<std::string, RecordCodec> simWorldRecords() {
    using namespace sim;
    // A new entry needs golden lines as well, and a sample of the type must come before its
    // changed cases, which are built from the first sample. A changed case that reads well is
    // compared by hash, as "ok #" and 16 hex digits.
    return {
        {"VirtualDisplayMode", recordOutcome<VirtualDisplayMode>},
        {"VirtualDisplayInfo", recordOutcome<VirtualDisplayInfo>},
        {"DisplayEntry", recordOutcome<DisplayEntry>},
        {"VirtualDisplayKnobs", recordOutcome<VirtualDisplayKnobs>},
        {"ConfigurationKnobs", recordOutcome<ConfigurationKnobs>},
        {"SidecarDevice", recordOutcome<SidecarDevice>},
        {"SidecarError", recordOutcome<SidecarError>},
        {"ConnectionBehaviour", recordOutcome<ConnectionBehaviour>},
        {"RaisedException", recordOutcome<RaisedException>},
        {"SidecarKnobs", recordOutcome<SidecarKnobs>},
        {"DisplayWorldState", recordOutcome<DisplayWorldState>},
        {"FirewallState", recordOutcome<FirewallState>},
        {"LoginItemState", recordOutcome<LoginItemState>},
        {"PowerAssertionRecord", recordOutcome<PowerAssertionRecord>},
        {"PowerState", recordOutcome<PowerState>},
        {"SessionState", recordOutcome<SessionState>},
        {"SettingsElement", recordOutcome<SettingsElement>},
        {"PendingToggle", recordOutcome<PendingToggle>},
        {"UniversalControlState", recordOutcome<UniversalControlState>},
        {"SystemJobsState", recordOutcome<SystemJobsState>},
        {"DiskState", recordOutcome<DiskState>},
        {"AuthorizationState", recordOutcome<AuthorizationState>},
        {"UsbDevice", recordOutcome<UsbDevice>},
        {"UsbState", recordOutcome<UsbState>},
        {"WiFiState", recordOutcome<WiFiState>},
        {"WorkspaceState", recordOutcome<WorkspaceState>},
        {"BluetoothState", recordOutcome<BluetoothState>},
        {"AccessibilityState", recordOutcome<AccessibilityState>},
    };
}

}  // namespace zd::testing
