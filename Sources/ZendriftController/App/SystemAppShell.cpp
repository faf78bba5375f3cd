/*
 * Answers the controller's requests to the desktop: the login item, the recovery hot keys and
 * ending the program. The hot keys live in one object, replaced by each registration and gone
 * after a release.
 */
#include "ZendriftController/App/SystemAppShell.hpp"

#include "ZendriftController/App/ExplicitTermination.hpp"
#include "ZendriftController/App/LoginAtLaunch.hpp"

namespace zd::controller {

std::string SystemAppShell::loginItemStatus() { return LoginAtLaunch::statusName(options_.loginItem); }

Awaitable<void> SystemAppShell::setLoginItem(Op op, bool enabled) {
    auto setting = LoginAtLaunch::set(op, enabled, options_.loginItem);
    co_await std::move(setting);
}

std::map<core::ControllerShortcut, std::int32_t> SystemAppShell::registerHotKeys(HotKeyHandler pressed) {
    // A new object each time, so that a key held across a re-registration fires again.
    unregisterHotKeys();
    if (options_.installHotKeys)
        hotKey_ = std::make_unique<DisplayRecoveryHotKey>(options_.installHotKeys, std::move(pressed));
    else
        hotKey_ = std::make_unique<DisplayRecoveryHotKey>(options_.main, options_.background ? options_.background
                                                                                             : options_.main,
                                                          std::move(pressed));
    return hotKey_->registerKeys();
}

// May be called with nothing registered, as registerHotKeys does the first time.
void SystemAppShell::unregisterHotKeys() {
    if (hotKey_) hotKey_->unregister();
    hotKey_.reset();
}

void SystemAppShell::requestTermination() {
    // Set before terminate runs, so the quit it sets off already finds the flag; with terminate
    // empty, nothing more happens here.
    ControllerAppDelegateFlags::explicitTerminationRequested = true;
    if (options_.terminate) options_.terminate();
}

}  // namespace zd::controller
