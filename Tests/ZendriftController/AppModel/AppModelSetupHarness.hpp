#pragma once

// An app model whose shell and connection setup are the setup tests' own: a login item that can be
// slow or fail, and a connection setup that can be busy and ends pairing codes.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Storage/ConfigurationStore.hpp"
#include "ControllerCore/Storage/SetupDraft.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {

class LoginItemShell final : public AppShell {
public:
    std::string loginItemStatus() override {
        ++statusReads;
        return status;
    }
    Awaitable<void> setLoginItem(Op op, bool enabled) override {
        changes.push_back(enabled);
        if (delay > 0) co_await zd::sleep(op, delay);
        if (statusAfterChange) status = *statusAfterChange;
        if (failure) std::rethrow_exception(failure);
    }
    std::map<core::ControllerShortcut, std::int32_t> registerHotKeys(HotKeyHandler) override { return {}; }
    void unregisterHotKeys() override {}
    void requestTermination() override { ++terminations; }

    std::string status = "disabled";
    std::optional<std::string> statusAfterChange;
    double delay = 0;
    std::exception_ptr failure;
    std::vector<bool> changes;
    int statusReads = 0;
    int terminations = 0;
};

class SetupConnections final : public ConnectionSetupLink {
public:
    bool busy() const override { return isBusy; }
    bool videoRunning() const override { return false; }
    bool pairingConfirmed() const override { return false; }
    bool pairingExists() const override { return false; }
    void checkWirelessUpdate() override {}
    void startVideoService() override {}
    void installHooks(ConnectionSetupHooks) override {}
    void hidePairing() override { ++pairingHides; }

    bool isBusy = false;
    int pairingHides = 0;
};

class AppModelSetupTest : public AppModelTest {
protected:
    static constexpr const char* systemName = "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-18-amd64)";

    std::shared_ptr<AppModel> launch() {
        auto e = environment();
        e.shell = loginShell;
        e.makeConnections = [c = setupConnections](std::shared_ptr<Presenter>) { return c; };
        e.systemVersion = systemName;
        model = AppModel::make(std::move(e));
        return model;
    }
    std::optional<core::SetupDraft> draft() const { return core::SetupDraftStore{file("setup-draft.json")}.load(); }
    std::optional<core::Configuration> saved() const {
        return core::ConfigurationStore{file("configuration.json")}.load();
    }
    // The code of what the call threw, "" when it returned.
    template <class F>
    static std::string failureOf(F&& f) {
        try {
            f();
            return "";
        } catch (const core::ControllerFailure& failure) {
            return failure.code();
        }
    }
    std::vector<std::string> eventTexts() const {
        std::vector<std::string> out;
        for (const auto& e : model->engine()->events()) out.push_back(e.message);
        return out;
    }

    std::shared_ptr<LoginItemShell> loginShell = std::make_shared<LoginItemShell>();
    std::shared_ptr<SetupConnections> setupConnections = std::make_shared<SetupConnections>();
};

}  // namespace zd::controller::testing
