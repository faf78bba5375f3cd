#pragma once

// The application shell's system half: the login item as this desktop's autostart entry and the
// display-recovery hot keys as X11 grabs. Qt-free, so the headless host runs it as it is; the Qt
// application gives it its termination request.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "Platform/LoginItem.hpp"
#include "ZendriftController/App/DisplayRecoveryHotKey.hpp"
#include "ZendriftController/Model/AppModel/AppShell.hpp"

namespace zd::controller {

class SystemAppShell : public AppShell {
public:
    struct Options {
        asio::any_io_executor main;
        // Where the hot keys' connection is waited on; the main executor when empty.
        asio::any_io_executor background;
        platform::LoginItem loginItem = platform::LoginItem::mainApplication();
        // How the hot keys reach the display; empty: this program's display.
        DisplayRecoveryHotKey::Installer installHotKeys;
        // Ends the application; called after the explicit-termination flag is set.
        std::function<void()> terminate;
    };

    explicit SystemAppShell(Options options) : options_(std::move(options)) {}

    std::string loginItemStatus() override;
    Awaitable<void> setLoginItem(Op op, bool enabled) override;
    std::map<core::ControllerShortcut, std::int32_t> registerHotKeys(HotKeyHandler pressed) override;
    void unregisterHotKeys() override;
    void requestTermination() override;

    // The current hot keys, absent while none is registered.
    const DisplayRecoveryHotKey* displayHotKey() const { return hotKey_.get(); }

private:
    Options options_;
    std::unique_ptr<DisplayRecoveryHotKey> hotKey_;
};

}  // namespace zd::controller
