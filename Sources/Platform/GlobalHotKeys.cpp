/*
 * Turns X11 key grabs into hot-key events for one handler. Registering translates a virtual key
 * and modifier mask to an X key code and state, grabs it once per lock-key combination and records
 * it in the grab table. Input then wakes a wait on the connection's descriptor, drain empties
 * Xlib's queue on the main executor, and the table decides which registrations an event belongs
 * to. Pending waits hold only weak references to the shared Connection, so destroying
 * GlobalHotKeys ends them. Calls that sync with the server also drain, since syncing can move
 * events into Xlib's queue unnoticed by the descriptor.
 */
#include "Platform/GlobalHotKeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstdlib>

namespace zd::platform {

namespace hotkey {

// Code 0 is a real key, the letter a, so an unknown code has to be an empty optional and not 0.
std::optional<unsigned long> keySymbolForVirtualKey(std::uint32_t virtualKeyCode) {
    // The letter keys of the ANSI layout by their virtual key codes.
    static constexpr std::array<std::pair<std::uint32_t, unsigned long>, 26> letters{{
        {0, XK_a},  {11, XK_b}, {8, XK_c},  {2, XK_d},  {14, XK_e}, {3, XK_f},  {5, XK_g},
        {4, XK_h},  {34, XK_i}, {38, XK_j}, {40, XK_k}, {37, XK_l}, {46, XK_m}, {45, XK_n},
        {31, XK_o}, {35, XK_p}, {12, XK_q}, {15, XK_r}, {1, XK_s},  {17, XK_t}, {32, XK_u},
        {9, XK_v},  {13, XK_w}, {7, XK_x},  {16, XK_y}, {6, XK_z},
    }};
    for (const auto& [code, symbol] : letters)
        if (code == virtualKeyCode) return symbol;
    return std::nullopt;
}

std::optional<unsigned> xModifiers(std::uint32_t modifierMask) {
    // One unknown bit refuses the whole mask; dropping it would grab a different combination than
    // the one asked for. For example, controlKey | cmdKey is 0x1100 and becomes ControlMask |
    // Mod4Mask, 0x44, while a mask of 0 is valid and means no modifiers.
    if ((modifierMask & ~(controlKey | optionKey | cmdKey | shiftKey)) != 0) return std::nullopt;
    unsigned state = 0;
    if (modifierMask & controlKey) state |= ControlMask;
    if (modifierMask & optionKey) state |= Mod1Mask;
    if (modifierMask & cmdKey) state |= Mod4Mask;
    if (modifierMask & shiftKey) state |= ShiftMask;
    return state;
}

}  // namespace hotkey

namespace {

// NumLock is Mod2 in every usual keymap; CapsLock is Lock.
constexpr unsigned hotKeyIgnoredModifiers = LockMask | Mod2Mask;
// An event's state also carries pointer button bits; this mask keeps them out of the comparison
// with a grab.
constexpr unsigned hotKeyModifierBits = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask | LockMask;
// X matches a grab's modifiers exactly, so a grab without the lock bits would stay silent while
// CapsLock or NumLock is on. Each hot key is therefore grabbed, and later released, in all of
// these variants.
constexpr std::array<unsigned, 4> hotKeyLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// The header spells out these two numbers to do without the Xlib headers; this keeps them equal to
// Xlib's.
static_assert(HotKeyGrabTable::xKeyPress == KeyPress && HotKeyGrabTable::xKeyRelease == KeyRelease);

}  // namespace

std::uint64_t HotKeyGrabTable::add(Grab grab) {
    // References count upwards and are not reused after a removal, so a stale one cannot hit a
    // later grab.
    const auto reference = next_++;
    grabs_.emplace(reference, grab);
    return reference;
}

void HotKeyGrabTable::remove(std::uint64_t reference) { grabs_.erase(reference); }

std::vector<std::uint64_t> HotKeyGrabTable::references() const {
    std::vector<std::uint64_t> out;
    for (const auto& [reference, grab] : grabs_) out.push_back(reference);
    return out;
}

std::optional<HotKeyGrabTable::Grab> HotKeyGrabTable::find(std::uint64_t reference) const {
    const auto it = grabs_.find(reference);
    if (it == grabs_.end()) return std::nullopt;
    return it->second;
}

std::vector<HotKeyEvent> HotKeyGrabTable::eventsFor(int type, unsigned keycode, unsigned state) const {
    std::vector<HotKeyEvent> out;
    if (type == KeyPress) {
        // With Control and NumLock down the state is 0x14; clearing the lock bits 0x12 leaves
        // 0x04, which equals the modifiers stored for a plain Control grab.
        const unsigned modifiers = state & hotKeyModifierBits & ~hotKeyIgnoredModifiers;
        for (const auto& [reference, grab] : grabs_)
            if (grab.keycode == keycode && grab.modifiers == modifiers) {
                out.push_back({hotkey::kindPressed, grab.id});
                // The map is ordered by reference, so among equal combinations the earliest
                // registration gets the press.
                break;
            }
    } else if (type == KeyRelease) {
        // Modifiers are not compared here, so a grab can be told of a release without having been
        // told of a press.
        for (const auto& [reference, grab] : grabs_)
            if (grab.keycode == keycode) out.push_back({hotkey::kindReleased, grab.id});
    }
    return out;
}

bool HotKeyGrabTable::isRepeat(const KeyEvent& event, const KeyEvent& next) {
    // The times must be equal: a release at 1000 followed by a press at 1040 is a new stroke, not
    // a repeat.
    return event.type == KeyRelease && next.type == KeyPress && next.keycode == event.keycode && next.time == event.time;
}

// Shared between GlobalHotKeys and the callbacks that run on it. A callback locks its weak
// reference for as long as it runs, so the display stays open until a drain in progress has
// returned, even if the handler destroyed the GlobalHotKeys meanwhile.
struct GlobalHotKeys::Connection : std::enable_shared_from_this<GlobalHotKeys::Connection> {
    Display* display = nullptr;
    bool lost = false;
    // The server reports a held key's repeats as presses alone.
    bool detectableRepeat = false;
    // The handler was removed: nothing is read or waited for any more.
    bool closed = false;
    asio::any_io_executor main;
    // Owns a duplicate of Xlib's descriptor, used only to wait for input; the reading is left to
    // Xlib.
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    Handler handler;
    HotKeyGrabTable grabs;

    ~Connection() {
        if (descriptor) {
            std::error_code ignored;
            descriptor->cancel(ignored);
            descriptor->close(ignored);
        }
        if (display) XCloseDisplay(display);
    }

    // Every event Xlib holds or can read now; hot-key events reach the handler.
    void drain() {
        if (!display || lost || closed) return;
        // Both flags are tested again for each event: XPending can discover that the server is
        // gone, and the handler can remove the installation.
        while (!lost && !closed && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            // XPeekEvent blocks on an empty queue, so the count is checked first.
            // QueuedAfterReading also fetches what has already arrived, without waiting; if no
            // press is there yet, the release is reported as a real one.
            if (!detectableRepeat && event.type == KeyRelease && XEventsQueued(display, QueuedAfterReading) > 0) {
                XEvent next;
                XPeekEvent(display, &next);
                if (next.type == KeyPress &&
                    HotKeyGrabTable::isRepeat({event.type, event.xkey.keycode, event.xkey.time},
                                              {next.type, next.xkey.keycode, next.xkey.time})) {
                    // The key is still held: neither half of the repeat reaches the handler.
                    XNextEvent(display, &next);
                    continue;
                }
            }
            const auto events = grabs.eventsFor(event.type, event.xkey.keycode, event.xkey.state);
            for (const auto& e : events) {
                // A copy: the handler may remove itself.
                auto current = handler;
                // The handler is empty once removal has begun, which drops the remaining events.
                // Its returned status is not used.
                if (current) current(e);
            }
        }
    }

    void wait() {
        if (!descriptor || lost || closed) return;
        // A strong reference here would keep the connection, and with it the grabs, alive for as
        // long as the wait is pending.
        std::weak_ptr<Connection> weak = weak_from_this();
        descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::bind_executor(main, [weak](std::error_code error) {
                                   if (error) return;
                                   auto self = weak.lock();
                                   if (!self) return;
                                   self->drain();
                                   // A wait completes once, so it is armed again after each drain;
                                   // once the connection is lost or closed, this call does nothing
                                   // and the chain ends.
                                   self->wait();
                               }));
        // The reactor reports new input only: what came in before the wait was armed, or what
        // Xlib read into its queue during another call, is handled now.
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        // XQLength looks at Xlib's queue without reading, and the zero timeout makes poll return
        // at once. The drain is posted rather than called, so the handler does not run inside
        // install.
        if (XQLength(display) > 0 || ::poll(&p, 1, 0) > 0)
            asio::post(main, [weak] {
                if (auto self = weak.lock()) self->drain();
            });
    }
};

namespace {

// Xlib reports errors through one process-wide handler; while a grab is synced, ours collects
// those of the connection doing it and leaves every other to the handler before it.
struct HotKeyErrorTrap {
    // Static, because Xlib passes an error handler no data of the caller's; the process has a
    // single set of these.
    static inline Display* watched = nullptr;
    static inline int failedRequestError = 0;
    static inline XErrorHandler previous = nullptr;

    static int handle(Display* display, XErrorEvent* error) {
        if (display == watched) {
            // Only the first error is kept, as the one that explains the failure.
            if (failedRequestError == 0) failedRequestError = error->error_code;
            return 0;
        }
        return previous ? previous(display, error) : 0;
    }

    explicit HotKeyErrorTrap(Display* display) {
        watched = display;
        failedRequestError = 0;
        previous = XSetErrorHandler(&HotKeyErrorTrap::handle);
    }
    // Errors arrive asynchronously, so a caller has to XSync before this runs; a later one would
    // go to the previous handler.
    ~HotKeyErrorTrap() {
        XSetErrorHandler(previous);
        watched = nullptr;
    }
    HotKeyErrorTrap(const HotKeyErrorTrap&) = delete;
    HotKeyErrorTrap& operator=(const HotKeyErrorTrap&) = delete;
};

// A lost X server must not end the program: Xlib would exit after its I/O error handler.
void hotKeyConnectionLost(Display*, void* data) { static_cast<GlobalHotKeys::Connection*>(data)->lost = true; }

}  // namespace

std::pair<std::int32_t, std::unique_ptr<GlobalHotKeys>> GlobalHotKeys::install(asio::any_io_executor main,
                                                                               asio::any_io_executor background,
                                                                               Handler handler,
                                                                               std::optional<std::string> display) {
    const char* name = display ? display->c_str() : std::getenv("DISPLAY");
    // An empty name counts as no display. An empty `display` argument does not fall back to the
    // environment.
    if (!name || !*name) return {hotkey::registrationFailed, nullptr};
    Display* opened = XOpenDisplay(name);
    if (!opened) return {hotkey::registrationFailed, nullptr};
    // From here on the Connection owns the display, so the early return below closes it too.
    auto connection = std::make_shared<Connection>();
    connection->display = opened;
    connection->main = main;
    connection->handler = std::move(handler);
    // The raw pointer stays valid as long as the display does, because the Connection closes the
    // display in its own destructor.
    XSetIOErrorExitHandler(opened, &hotKeyConnectionLost, connection.get());
    // Held keys then repeat as presses only, without a release between them.
    Bool supported = False;
    // Both answers must be true; otherwise drain pairs releases and presses by their time.
    connection->detectableRepeat = XkbSetDetectableAutoRepeat(opened, True, &supported) && supported;
    XSync(opened, False);
    // The asio descriptor closes what it owns and Xlib closes its own, so each needs a number of
    // its own. The 3 keeps the duplicate clear of the standard streams, and the flag keeps it from
    // programs started by exec.
    const int watched = ::fcntl(ConnectionNumber(opened), F_DUPFD_CLOEXEC, 3);
    if (watched < 0) return {hotkey::registrationFailed, nullptr};
    connection->descriptor =
        std::make_unique<asio::posix::stream_descriptor>(background ? background : main, watched);
    // Needs the shared pointer and the descriptor in place, since it takes a weak reference to the
    // one and waits on the other.
    connection->wait();
    return {hotkey::noError, std::unique_ptr<GlobalHotKeys>(new GlobalHotKeys(std::move(connection)))};
}

GlobalHotKeys::~GlobalHotKeys() {
    auto& c = *connection_;
    // Cleared first, because the unregistering below drains events, which must no longer reach the
    // handler.
    c.handler = nullptr;
    if (c.display && !c.lost) {
        // The references are a copied list, as each call erases from the table being walked.
        for (const auto reference : c.grabs.references()) unregisterHotKey(reference);
    }
    // Stops a drain that is already posted or still on the stack from reading further.
    c.closed = true;
    if (c.descriptor) {
        std::error_code ignored;
        c.descriptor->cancel(ignored);
    }
    connection_.reset();
}

std::pair<std::int32_t, std::optional<std::uint64_t>> GlobalHotKeys::registerHotKey(std::uint32_t virtualKeyCode,
                                                                                    std::uint32_t modifierMask,
                                                                                    HotKeyID id) {
    auto& c = *connection_;
    if (!c.display || c.lost) return {hotkey::registrationFailed, std::nullopt};
    const auto symbol = hotkey::keySymbolForVirtualKey(virtualKeyCode);
    const auto modifiers = hotkey::xModifiers(modifierMask);
    if (!symbol || !modifiers) return {hotkey::invalidHotKey, std::nullopt};
    // The lookup goes through the server's current keymap, so the hot key follows the letter and
    // not the key's place. It gives 0 when no key produces the symbol.
    const KeyCode keycode = XKeysymToKeycode(c.display, *symbol);
    if (keycode == 0) return {hotkey::invalidHotKey, std::nullopt};
    const Window root = DefaultRootWindow(c.display);
    int failure = 0;
    {
        HotKeyErrorTrap trap(c.display);
        // One variant at a time, so that a refused one is known before the next.
        for (const unsigned variant : hotKeyLockVariants) {
            XGrabKey(c.display, keycode, *modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
            // XGrabKey only queues the request; the round trip makes a refusal arrive while the
            // trap is still set.
            XSync(c.display, False);
            if (HotKeyErrorTrap::failedRequestError != 0) break;
        }
        failure = HotKeyErrorTrap::failedRequestError;
        if (failure != 0) {
            // If the second variant was refused, the first is already held and must be given back.
            // Ungrabbing a variant that was not grabbed has no effect.
            for (const unsigned variant : hotKeyLockVariants) XUngrabKey(c.display, keycode, *modifiers | variant, root);
            XSync(c.display, False);
        }
    }
    c.drain();
    // Tested before the error code: a connection lost during the sync may leave no error, and the
    // grab would be recorded as a success.
    if (c.lost) return {hotkey::registrationFailed, std::nullopt};
    if (failure == BadAccess) return {hotkey::alreadyRegistered, std::nullopt};
    if (failure != 0) return {hotkey::invalidHotKey, std::nullopt};
    // Stored without the lock bits, the form in which eventsFor compares.
    const auto reference = c.grabs.add({keycode, *modifiers, id});
    return {hotkey::noError, reference};
}

void GlobalHotKeys::unregisterHotKey(std::uint64_t reference) {
    auto& c = *connection_;
    const auto grab = c.grabs.find(reference);
    // An unknown or already removed reference is ignored.
    if (!grab) return;
    // Taken out before the server is involved, so the drain below reports nothing more for it, and
    // the entry goes even when the connection is lost.
    c.grabs.remove(reference);
    if (!c.display || c.lost) return;
    const Window root = DefaultRootWindow(c.display);
    HotKeyErrorTrap trap(c.display);
    for (const unsigned variant : hotKeyLockVariants)
        XUngrabKey(c.display, static_cast<int>(grab->keycode), grab->modifiers | variant, root);
    XSync(c.display, False);
    c.drain();
}

std::size_t GlobalHotKeys::registeredCount() const { return connection_->grabs.size(); }

}  // namespace zd::platform
