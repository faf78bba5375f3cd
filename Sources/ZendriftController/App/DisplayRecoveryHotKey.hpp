#pragma once

// The four global display-recovery hot keys, Control+Option+Command with R, S, I and P (on Linux
// Ctrl+Alt+Super). They reach the recovery shortcuts from anywhere on the desktop, which matters
// most when the only screen is lost and the keyboard still reaches the controller. One press gets
// through per key stroke: key repeats are dropped by the latch. Main executor only.

#include <asio/any_io_executor.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ControllerCore/Engine/RecoveryCommandGate.hpp"
#include "Platform/GlobalHotKeys.hpp"

namespace zd::controller {

class DisplayRecoveryHotKey {
public:
    using Action = std::function<void(core::ControllerShortcut)>;
    // Installs an event handler: a status, and the installed connection when it is 0.
    using Installer = std::function<std::pair<std::int32_t, std::unique_ptr<platform::GlobalHotKeys>>(
        platform::GlobalHotKeys::Handler)>;

    static constexpr std::uint32_t signature = platform::hotkey::fourCharCode("ZNDF");
    static constexpr std::uint32_t modifiers =
        platform::hotkey::controlKey | platform::hotkey::optionKey | platform::hotkey::cmdKey;
    // The ANSI virtual key codes of R, S, I and P, in shortcut order.
    static constexpr std::array<std::uint32_t, 4> keyCodes{15, 1, 34, 35};

    // On this program's display: events are waited for on `background`, handled on `main`.
    DisplayRecoveryHotKey(asio::any_io_executor main, asio::any_io_executor background, Action action);
    DisplayRecoveryHotKey(Installer install, Action action);
    ~DisplayRecoveryHotKey();
    DisplayRecoveryHotKey(const DisplayRecoveryHotKey&) = delete;
    DisplayRecoveryHotKey& operator=(const DisplayRecoveryHotKey&) = delete;

    // Installs the handler and registers the four keys (after unregister()): one status per
    // shortcut, 0 for a registered key. A failed installation gives its status to every shortcut.
    std::map<core::ControllerShortcut, std::int32_t> registerKeys();
    // Unregisters every key, removes the handler and empties the latch; harmless when idle.
    void unregister();

    std::size_t keyCount() const { return keys_.size(); }
    bool handlerInstalled() const { return handler_ != nullptr; }

    // The event handler: an event that is not one of ours (another signature, an id outside 1–4,
    // none at all) is left to other handlers (eventNotHandled); a press reaches the action once
    // until its release.
    static std::int32_t handle(const platform::HotKeyEvent* event, DisplayRecoveryHotKey* self);

private:
    Installer install_;
    std::vector<std::uint64_t> keys_;
    std::unique_ptr<platform::GlobalHotKeys> handler_;
    core::ShortcutPressLatch latch_;
    Action action_;
};

}  // namespace zd::controller
