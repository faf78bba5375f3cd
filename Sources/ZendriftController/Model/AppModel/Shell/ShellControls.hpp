#pragma once

// The model's room for what the application shell holds: the login item and its refresh, and the
// registration of the global hot keys with its read-out. Main executor only, like the model that
// owns it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Op.hpp"
#include "ZendriftController/Model/AppModel/AppModelProperty.hpp"
#include "ZendriftController/Model/AppModel/AppShell.hpp"
#include "ZendriftController/Model/AppModel/DisplayHotKeyStatus.hpp"

namespace zd::controller {

class ShellControls {
public:
    static constexpr double loginItemRefreshInterval = 10;

    ShellControls(std::shared_ptr<AppShell> shell, std::shared_ptr<Clock> clock, AnnounceProperty announce);

    const std::string& loginItemStatus() const { return loginItemStatus_; }
    bool loginItemBusy() const { return loginItemBusy_; }
    const std::string& displayHotKeyStatus() const { return displayHotKeyStatus_; }

    // The login item's state as the shell reports it now, unannounced; where the model starts.
    void readLoginItemStatus() { loginItemStatus_ = shell_->loginItemStatus(); }
    // Registers or removes the login item and reads its state afterwards, also after a failure,
    // which it rethrows; succeeded runs before that read when the change went through. Returns
    // at once, changing nothing, while another change runs.
    Awaitable<void> changeLoginItem(Op op, bool enabled, std::function<void()> succeeded);
    // Reads the login item when forced or once the refresh interval passed; publishes a change.
    void refreshLoginItemStatus(bool force);
    // Reads the login item and publishes its word, also when it is unchanged.
    void publishLoginItemStatus();

    // Removes the hot keys registered before and shows why none are registered now.
    void withoutHotKeys(std::string_view reason);
    // Registers the hot keys afresh; the read-out of their registration.
    const std::string& registerHotKeys(AppShell::HotKeyHandler pressed);

private:
    void unregisterHotKeys();
    void announce(AppModelProperty property) const { announce_(property); }

    std::shared_ptr<AppShell> shell_;
    std::shared_ptr<Clock> clock_;
    AnnounceProperty announce_;
    std::string loginItemStatus_;
    bool loginItemBusy_ = false;
    double nextLoginItemRefresh_ = 0;
    std::string displayHotKeyStatus_ = std::string(DisplayHotKeyStatus::initialText);
    bool hotKeysRegistered_ = false;
};

}  // namespace zd::controller
