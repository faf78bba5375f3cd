// fuzz-deps: zd_controller_app
// Arbitrary key events through the hot keys' grab table and handler, and arbitrary hot-key events
// straight into the handler: an action follows only a press of one of our keys with exactly our
// modifiers (whatever Lock and NumLock), and an event that is not ours is left alone.
#include <X11/X.h>

#include <cstddef>
#include <cstdint>

#include "ZendriftController/App/DisplayRecoveryHotKey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zd::controller::DisplayRecoveryHotKey;
    namespace hk = zd::platform::hotkey;
    int actions = 0;
    DisplayRecoveryHotKey hotKey(
        [](zd::platform::GlobalHotKeys::Handler) {
            return std::pair<std::int32_t, std::unique_ptr<zd::platform::GlobalHotKeys>>{hk::registrationFailed, nullptr};
        },
        [&](zd::core::ControllerShortcut) { ++actions; });
    const unsigned ours = ControlMask | Mod1Mask | Mod4Mask;
    zd::platform::HotKeyGrabTable table;
    for (std::uint32_t id = 1; id <= 4; ++id) table.add({20 + id, ours, {DisplayRecoveryHotKey::signature, id}});
    // Another hot key of the same program, and one of ours with an id out of range.
    table.add({30, ours, {hk::fourCharCode("OTHR"), 1}});
    table.add({31, ours, {DisplayRecoveryHotKey::signature, 5}});

    for (std::size_t i = 0; i + 6 <= size; i += 6) {
        const std::uint8_t* p = data + i;
        const int before = actions;
        if (p[0] & 0x80) {
            // A hot-key event as the platform would hand it over.
            const zd::platform::HotKeyEvent event{static_cast<std::uint32_t>(p[1] % 8),
                                                  {(p[2] & 1) ? DisplayRecoveryHotKey::signature
                                                              : static_cast<std::uint32_t>(p[3] << 24 | p[4]),
                                                   static_cast<std::uint32_t>(p[5] % 8)}};
            const auto answer = DisplayRecoveryHotKey::handle(&event, &hotKey);
            const bool mine = event.id.signature == DisplayRecoveryHotKey::signature && event.id.id >= 1 && event.id.id <= 4;
            if (mine != (answer == hk::noError)) __builtin_trap();
            if (actions != before && !(mine && event.kind == hk::kindPressed)) __builtin_trap();
        } else {
            const int type = p[1] % 8;
            const unsigned keycode = 18 + p[2] % 16;
            const unsigned state = static_cast<unsigned>(p[3]) | static_cast<unsigned>(p[4]) << 8;
            for (const auto& event : table.eventsFor(type, keycode, state)) DisplayRecoveryHotKey::handle(&event, &hotKey);
            const bool ourPress = type == KeyPress && keycode >= 21 && keycode <= 24 &&
                                  (state & 0xFF & ~(LockMask | Mod2Mask)) == ours;
            if (actions != before && !ourPress) __builtin_trap();
            if (actions - before > 1) __builtin_trap();
        }
    }
    return 0;
}
