/*
 * Turns desktop-wide key presses into calls of one action. registerKeys() gives the installer a
 * handler bound to this object, then registers each shortcut with its raw value as the id;
 * handle() maps that id back to the shortcut when an event arrives. The latch stands between event
 * and action, and unregister(), which the destructor also runs, undoes it all.
 */
#include "ZendriftController/App/DisplayRecoveryHotKey.hpp"

namespace zd::controller {

DisplayRecoveryHotKey::DisplayRecoveryHotKey(asio::any_io_executor main, asio::any_io_executor background,
                                             Action action)
    : DisplayRecoveryHotKey(
          [main, background](platform::GlobalHotKeys::Handler handler) {
              return platform::GlobalHotKeys::install(main, background, std::move(handler));
          },
          std::move(action)) {}

DisplayRecoveryHotKey::DisplayRecoveryHotKey(Installer install, Action action)
    : install_(std::move(install)), action_(std::move(action)) {}

DisplayRecoveryHotKey::~DisplayRecoveryHotKey() { unregister(); }

std::map<core::ControllerShortcut, std::int32_t> DisplayRecoveryHotKey::registerKeys() {
    unregister();
    std::map<core::ControllerShortcut, std::int32_t> result;
    auto [installed, handler] =
        install_([this](const platform::HotKeyEvent& event) { return handle(&event, this); });
    if (installed != platform::hotkey::noError || !handler) {
        // A status of noError without a handler becomes registrationFailed, so no shortcut reports
        // 0 while nothing is installed.
        const auto status = installed != platform::hotkey::noError ? installed : platform::hotkey::registrationFailed;
        for (const auto shortcut : core::allControllerShortcuts) result[shortcut] = status;
        return result;
    }
    handler_ = std::move(handler);
    for (std::size_t i = 0; i < core::allControllerShortcuts.size(); ++i) {
        const auto shortcut = core::allControllerShortcuts[i];
        // Key codes pair with shortcuts by position, so both arrays must keep the same order: i =
        // 0 gives key code 15 to the first shortcut.
        const auto [status, reference] =
            handler_->registerHotKey(keyCodes[i], modifiers, platform::HotKeyID{signature, core::rawValue(shortcut)});
        result[shortcut] = status;
        if (reference) keys_.push_back(*reference);
    }
    return result;
}

void DisplayRecoveryHotKey::unregister() {
    if (handler_) {
        // The keys go first, since they can only be unregistered through the handler that reset()
        // destroys.
        for (const auto key : keys_) handler_->unregisterHotKey(key);
        handler_.reset();
    }
    keys_.clear();
    latch_ = core::ShortcutPressLatch();
}

std::int32_t DisplayRecoveryHotKey::handle(const platform::HotKeyEvent* event, DisplayRecoveryHotKey* self) {
    if (!event || !self) return platform::hotkey::eventNotHandled;
    if (event->id.signature != signature) return platform::hotkey::eventNotHandled;
    const auto shortcut = core::controllerShortcutFromRaw(event->id.id);
    if (!shortcut) return platform::hotkey::eventNotHandled;
    if (event->kind == platform::hotkey::kindPressed) {
        if (self->latch_.press(*shortcut) && self->action_) self->action_(*shortcut);
    } else {
        // Every kind other than a press counts as a release.
        self->latch_.release(*shortcut);
    }
    return platform::hotkey::noError;
}

}  // namespace zd::controller
