#pragma once

// An app model for the setup, settings and diagnosis tests: the system's name of its own and what
// those tests read of the storage root.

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

class AppModelSetupTest : public AppModelTest {
protected:
    static constexpr const char* systemName = "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-18-amd64)";

    std::shared_ptr<AppModel> launch() {
        auto e = environment();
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
            return failure.codeText();
        }
    }
    std::vector<std::string> eventTexts() const {
        std::vector<std::string> out;
        for (const auto& e : model->engine()->events()) out.push_back(e.message);
        return out;
    }
};

}  // namespace zd::controller::testing
