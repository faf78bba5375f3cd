#pragma once

// Global hot keys: key combinations that reach this program from anywhere on the desktop, also
// while none of its windows has the focus. On Linux they are X11 key grabs on the root window, over
// a display connection of their own. The interface keeps the system's model: one installed event
// handler per connection, hot keys registered by virtual key code and modifier mask with a
// four-character signature and an id, and the system's status numbers.
//
// Every Xlib call runs on the main executor; the background executor only waits for the
// connection's descriptor to become readable.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zd::platform {

namespace hotkey {

// Status numbers, as the system gives them.
inline constexpr std::int32_t noError = 0;
inline constexpr std::int32_t eventNotHandled = -9874;
// Another client holds the combination.
inline constexpr std::int32_t alreadyRegistered = -9878;
inline constexpr std::int32_t invalidHotKey = -9879;
// There is no display to register on (or its connection was lost).
inline constexpr std::int32_t registrationFailed = -9868;

// Event kinds the handler is given.
inline constexpr std::uint32_t kindPressed = 5;
inline constexpr std::uint32_t kindReleased = 6;

// Modifier masks: Control, Option (Alt, Mod1), Command (Super, Mod4), Shift.
inline constexpr std::uint32_t controlKey = 0x1000;
inline constexpr std::uint32_t optionKey = 0x0800;
inline constexpr std::uint32_t cmdKey = 0x0100;
inline constexpr std::uint32_t shiftKey = 0x0200;

// A four-character code as the system packs it, "ZNDF" → 0x5A4E4446.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The key symbol (X keysym) at an ANSI virtual key position; absent for a code not in the table.
std::optional<unsigned long> keySymbolForVirtualKey(std::uint32_t virtualKeyCode);
// The X modifier state for a modifier mask; absent when the mask holds anything else.
std::optional<unsigned> xModifiers(std::uint32_t modifierMask);

}  // namespace hotkey

struct HotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    friend bool operator==(const HotKeyID&, const HotKeyID&) = default;
};

// What the installed handler is given for one key event of a registered hot key.
struct HotKeyEvent {
    std::uint32_t kind = 0;
    HotKeyID id;
};

// The grabs of one connection and how an X key event maps to a hot-key event. Pure, so that the
// mapping is tested and fuzzed without a display.
class HotKeyGrabTable {
public:
    struct Grab {
        unsigned keycode = 0;
        unsigned modifiers = 0;  // X modifier state, without Lock and NumLock
        HotKeyID id;
    };
    static constexpr int xKeyPress = 2;
    static constexpr int xKeyRelease = 3;

    // A reference for unregistering; 0 is never given out.
    std::uint64_t add(Grab grab);
    void remove(std::uint64_t reference);
    std::optional<Grab> find(std::uint64_t reference) const;
    std::vector<std::uint64_t> references() const;
    bool empty() const { return grabs_.empty(); }
    std::size_t size() const { return grabs_.size(); }

    // The hot-key events for an X event of this type, key code and state. A press reaches the one
    // grab whose key and modifiers match, whatever Lock and NumLock are; a release reaches every
    // grab of that key, since its modifiers may already be up. Any other event reaches none.
    std::vector<HotKeyEvent> eventsFor(int type, unsigned keycode, unsigned state) const;

    // One X key event: its type, key code and server time.
    struct KeyEvent {
        int type = 0;
        unsigned keycode = 0;
        unsigned long time = 0;
    };
    // A server that cannot report repeats as presses alone repeats a held key as a release and a
    // press of the same key at the same time: such a release, and the press after it, are no
    // stroke of their own.
    static bool isRepeat(const KeyEvent& event, const KeyEvent& next);

private:
    std::map<std::uint64_t, Grab> grabs_;
    std::uint64_t next_ = 1;
};

// One installed handler: a display connection of its own with its grabs.
class GlobalHotKeys {
public:
    using Handler = std::function<std::int32_t(const HotKeyEvent&)>;
    struct Connection;

    // Opens a connection to $DISPLAY (or `display`), turns XKB detectable auto-repeat on and waits
    // for key events, which reach the handler on `main`; where the server cannot turn it on, its
    // repeats are told apart by their time instead. With no display to open the status is
    // registrationFailed and nothing is returned.
    static std::pair<std::int32_t, std::unique_ptr<GlobalHotKeys>> install(
        asio::any_io_executor main, asio::any_io_executor background, Handler handler,
        std::optional<std::string> display = std::nullopt);

    // Removes the handler: ungrabs everything and closes the connection.
    ~GlobalHotKeys();
    GlobalHotKeys(const GlobalHotKeys&) = delete;
    GlobalHotKeys& operator=(const GlobalHotKeys&) = delete;

    // Grabs the combination on the root window (also with Lock and NumLock), synced with the X
    // server. The status is 0, alreadyRegistered when another client holds any variant of it (then
    // nothing stays grabbed), invalidHotKey for a key or mask the table does not know, or
    // registrationFailed when the connection is gone. A reference comes back only on success.
    std::pair<std::int32_t, std::optional<std::uint64_t>> registerHotKey(std::uint32_t virtualKeyCode,
                                                                         std::uint32_t modifierMask,
                                                                         HotKeyID id);
    void unregisterHotKey(std::uint64_t reference);

    std::size_t registeredCount() const;

private:
    explicit GlobalHotKeys(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<Connection> connection_;
};

}  // namespace zd::platform
