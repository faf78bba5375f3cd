/*
 * Registers the built-in simulated services with the store's registry. Each state type becomes a
 * description with its name, a function giving its default state and a check that parses a
 * candidate state, so the store can work on plain JSON without knowing the types.
 */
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
#include "SimWorld/SimStore.hpp"

namespace zd::sim {

namespace {
template <class S>
ServiceDescription describe() {
    auto defaults = [] {
        // A type with initial(), such as UniversalControlState, starts from that state instead of
        // a default-constructed one.
        if constexpr (requires { S::initial(); })
            return S::initial().toJson();
        else
            return S{}.toJson();
    };
    // The check is a full parse whose result is dropped; only a throw matters.
    return ServiceDescription{S::service, defaults, [](const Json& j) { (void)S::fromJson(j); }};
}
}  // namespace

void registerBuiltInServices() {
    // The initializer runs once per process, even with concurrent callers, so a later call does
    // not overwrite a description registered since.
    static const bool once = [] {
        registerService(describe<AccessibilityState>());
        registerService(describe<BluetoothState>());
        registerService(describe<DisplayWorldState>());
        registerService(describe<FirewallState>());
        registerService(describe<PowerState>());
        registerService(describe<SessionState>());
        registerService(describe<UsbState>());
        registerService(describe<UniversalControlState>());
        registerService(describe<WorkspaceState>());
        registerService(describe<WiFiState>());
        registerService(describe<SystemJobsState>());
        registerService(describe<DiskState>());
        registerService(describe<AuthorizationState>());
        registerService(describe<LoginItemState>());
        return true;
    }();
    (void)once;
}

}  // namespace zd::sim
