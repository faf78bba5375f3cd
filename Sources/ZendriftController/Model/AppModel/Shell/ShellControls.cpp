// The login item and the global hot keys of the application shell.
#include "ZendriftController/Model/AppModel/Shell/ShellControls.hpp"

#include <exception>

namespace zd::controller {

// Runs login item changes and hot key registration through the shared shell, and announces each
// property after storing its new value, so a listener that reads back sees the current one. The
// login item's text is taken from the shell, never from the requested value. A timed gate keeps
// unforced refreshes from asking the shell too often, and hotKeysRegistered_ remembers whether
// there is a registration to remove before a new one is made.
ShellControls::ShellControls(std::shared_ptr<AppShell> shell, std::shared_ptr<Clock> clock, AnnounceProperty announce)
    : shell_(std::move(shell)), clock_(std::move(clock)), announce_(std::move(announce)) {}

Awaitable<void> ShellControls::changeLoginItem(Op op, bool enabled, std::function<void()> succeeded) {
    if (loginItemBusy_) co_return;
    auto shell = shell_;
    loginItemBusy_ = true;
    announce(AppModelProperty::loginItemBusy);
    std::exception_ptr failure;
    try {
        auto changing = shell->setLoginItem(op, enabled);
        co_await std::move(changing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs while the busy flag is still set, so a change started from inside it returns at once.
    if (!failure && succeeded) succeeded();
    loginItemBusy_ = false;
    announce(AppModelProperty::loginItemBusy);
    loginItemStatus_ = shell->loginItemStatus();
    announce(AppModelProperty::loginItemStatus);
    // A failure is held until here so that the flag is cleared and the actual state published
    // before the caller sees it.
    if (failure) std::rethrow_exception(failure);
}

void ShellControls::refreshLoginItemStatus(bool force) {
    const double t = clock_->uptime();
    // After a read at uptime 100 an unforced call at 105 stops here, and one at 110 reads again.
    if (!force && t < nextLoginItemRefresh_) return;
    nextLoginItemRefresh_ = t + loginItemRefreshInterval;
    auto status = shell_->loginItemStatus();
    if (status == loginItemStatus_) return;
    loginItemStatus_ = std::move(status);
    announce(AppModelProperty::loginItemStatus);
}

void ShellControls::publishLoginItemStatus() {
    nextLoginItemRefresh_ = clock_->uptime() + loginItemRefreshInterval;
    loginItemStatus_ = shell_->loginItemStatus();
    announce(AppModelProperty::loginItemStatus);
}

void ShellControls::unregisterHotKeys() {
    if (!hotKeysRegistered_) return;
    shell_->unregisterHotKeys();
    hotKeysRegistered_ = false;
}

void ShellControls::withoutHotKeys(std::string_view reason) {
    unregisterHotKeys();
    displayHotKeyStatus_ = std::string(reason);
    announce(AppModelProperty::displayHotKeyStatus);
}

const std::string& ShellControls::registerHotKeys(AppShell::HotKeyHandler pressed) {
    unregisterHotKeys();
    const auto statuses = shell_->registerHotKeys(std::move(pressed));
    hotKeysRegistered_ = true;
    displayHotKeyStatus_ = DisplayHotKeyStatus::text(statuses);
    announce(AppModelProperty::displayHotKeyStatus);
    return displayHotKeyStatus_;
}

}  // namespace zd::controller
