#pragma once

// An update framework that does nothing by itself: it records what the updater asked of it, hands
// the test the delegates to call back, and reports its can-check flag from whatever thread the test
// sets it on.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ZendriftController/App/UpdateFramework.hpp"

namespace zd::testing {

class ScriptedUpdateFramework final : public controller::UpdateFramework {
public:
    struct Calls {
        int controllers = 0;
        int starts = 0;
        int checks = 0;
        std::vector<bool> systemProfile;
    };

    class Controller final : public controller::UpdateController {
    public:
        explicit Controller(ScriptedUpdateFramework& framework) : framework_(framework) {}
        void startUpdater() override { ++framework_.calls.starts; }
        void checkForUpdates() override { ++framework_.calls.checks; }
        bool canCheckForUpdates() const override {
            std::lock_guard lock(framework_.mutex_);
            return framework_.canCheck_;
        }
        Subscription observeCanCheckForUpdates(std::function<void(bool)> report) override {
            bool now = false;
            {
                std::lock_guard lock(framework_.mutex_);
                framework_.observers_.push_back(report);
                now = framework_.canCheck_;
            }
            report(now);
            return Subscription([&framework = framework_] {
                std::lock_guard lock(framework.mutex_);
                framework.observers_.clear();
            });
        }
        void setSendsSystemProfile(bool sends) override { framework_.calls.systemProfile.push_back(sends); }

    private:
        ScriptedUpdateFramework& framework_;
    };

    std::unique_ptr<controller::UpdateController> makeController(controller::UpdaterDelegate& updater,
                                                                 controller::UpdateUserDriverDelegate& userDriver) override {
        ++calls.controllers;
        this->updater = &updater;
        this->userDriver = &userDriver;
        return std::make_unique<Controller>(*this);
    }

    // Changes the flag and reports it on the calling thread, as the framework's observation does.
    void setCanCheck(bool value) {
        std::vector<std::function<void(bool)>> observers;
        {
            std::lock_guard lock(mutex_);
            canCheck_ = value;
            observers = observers_;
        }
        for (const auto& o : observers) o(value);
    }

    Calls calls;
    controller::UpdaterDelegate* updater = nullptr;
    controller::UpdateUserDriverDelegate* userDriver = nullptr;

private:
    mutable std::mutex mutex_;
    bool canCheck_ = false;
    std::vector<std::function<void(bool)>> observers_;
};

}  // namespace zd::testing
