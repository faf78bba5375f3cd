#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Bluetooth.hpp"
#include "SimWorld/SimStore.hpp"

namespace zd::sim {

namespace {
template <class S>
ServiceDescription describe() {
    return ServiceDescription{S::service, [] { return S{}.toJson(); }, [](const Json& j) { (void)S::fromJson(j); }};
}
}  // namespace

void registerBuiltInServices() {
    static const bool once = [] {
        registerService(describe<AccessibilityState>());
        registerService(describe<BluetoothState>());
        return true;
    }();
    (void)once;
}

}  // namespace zd::sim
