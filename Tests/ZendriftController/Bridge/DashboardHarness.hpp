#pragma once

// An app model over the demo backend (or real devices) with its adapter and the dashboard's rule
// objects, in virtual time; the dashboard's user defaults and host name are the test's own.

#include <memory>
#include <string>

#include "Platform/HostNames.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Views/Dashboard.hpp"

namespace zd::controller::testing {

class DashboardTest : public AppModelTest {
protected:
    DashboardTest() {
        qtApplication();
        Dashboard::defaults() = [this]() -> UserDefaults& { return defaults; };
        Dashboard::hostName() = [this] { return hostName; };
    }
    ~DashboardTest() override {
        handles.clear();
        parts.clear();
        bridge.reset();
        Dashboard::defaults() = []() -> UserDefaults& { return UserDefaults::standard(); };
        Dashboard::hostName() = platform::hostNameForPeople;
    }

    static core::Configuration demoConfiguration() {
        core::Configuration c;
        c.demo = true;
        c.deviceName = "客厅 iPad";
        c.virtualDisplayID = "demo-virtual";
        c.setupComplete = true;
        return c;
    }
    // The model with this configuration, its adapter and a dashboard over it.
    void startWith(const core::Configuration& c) {
        writeConfiguration(c);
        start();
        // Start-up's own refresh keeps the engine busy for a moment.
        rt.advance(1);
        bridge = std::make_unique<AppModelBridge>(model, rt.executor(), rt.clock());
        dashboard = make<Dashboard>();
    }
    template <class Part>
    Part* make() {
        auto part = std::make_unique<Part>();
        part->setApp(bridge.get());
        auto* raw = part.get();
        parts.push_back(std::move(part));
        return raw;
    }
    // QML owns the handles it starts; here the test does.
    OperationHandle* own(OperationHandle* handle) {
        for (const auto& held : handles)
            if (held.get() == handle) return handle;
        if (handle) handles.emplace_back(handle);
        return handle;
    }
    // Runs the virtual runtime until the handle says it is done.
    bool finish(OperationHandle* handle, double limit = 120) {
        own(handle);
        for (double t = 0; handle && !handle->done() && t < limit; t += 0.25) rt.advance(0.25);
        return handle && handle->done();
    }
    QVariantMap card(int i) const { return dashboard->modeCards().at(i).toMap(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : model->engine()->events()) out.push_back(e.message);
        return out;
    }

    std::optional<std::string> hostName = std::string("书房的 Mac");
    std::unique_ptr<AppModelBridge> bridge;
    std::vector<std::unique_ptr<DashboardPart>> parts;
    std::vector<std::unique_ptr<OperationHandle>> handles;
    Dashboard* dashboard = nullptr;
};

}  // namespace zd::controller::testing
