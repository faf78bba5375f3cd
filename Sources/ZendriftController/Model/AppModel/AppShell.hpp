#pragma once

// What the model needs of the application shell: the login item, the global hot keys and the
// termination request. The Qt application implements it; tests and the headless host use a
// scripted one.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ControllerCore/Engine/RecoveryCommandGate.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::controller {

class AppShell {
public:
    using HotKeyHandler = std::function<void(core::ControllerShortcut)>;

    virtual ~AppShell() = default;

    // The login item's state: "disabled", "enabled", "requiresApproval", "notFound" or "unknown".
    virtual std::string loginItemStatus() = 0;
    // Registers or removes the login item; throws what the platform reports.
    virtual Awaitable<void> setLoginItem(Op op, bool enabled) = 0;
    // Registers one global hot key per shortcut (after removing any earlier ones); the status of
    // each, 0 meaning registered. Presses reach the handler on the main executor.
    virtual std::map<core::ControllerShortcut, std::int32_t> registerHotKeys(HotKeyHandler pressed) = 0;
    virtual void unregisterHotKeys() = 0;
    // Asks the application to quit.
    virtual void requestTermination() = 0;
};

// A shell with nothing behind it: the login item unknown, no hot keys, no termination.
class NullAppShell final : public AppShell {
public:
    std::string loginItemStatus() override { return "unknown"; }
    Awaitable<void> setLoginItem(Op, bool) override { co_return; }
    std::map<core::ControllerShortcut, std::int32_t> registerHotKeys(HotKeyHandler) override { return {}; }
    void unregisterHotKeys() override {}
    void requestTermination() override {}
};

}  // namespace zd::controller
