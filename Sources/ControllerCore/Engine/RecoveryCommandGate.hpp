#pragma once

// Keeps the user's recovery commands (restore, stop, release) from fighting each other, and turns
// a held-down hot key into one command. Main thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace zd::core {

// Hands out revisions as tickets: work started under a revision goes on only while it is current.
// Every stop, release and new restore makes older tickets stale.
class RecoveryCommandGate {
public:
    RecoveryCommandGate() = default;
    // A gate whose revision starts elsewhere than 0, to exercise the wrap-around.
    static RecoveryCommandGate startingAt(std::uint64_t revision) {
        RecoveryCommandGate gate;
        gate.revision_ = revision;
        return gate;
    }

    std::uint64_t revision() const { return revision_; }
    bool isReleasing() const { return isReleasing_; }
    bool isStopping() const { return stops_ > 0; }
    bool permitsConnection() const { return !isReleasing_ && stops_ <= 0; }

    // A ticket for a restore of the Mac's display; absent while a release, a stop or another
    // restore is in progress.
    std::optional<std::uint64_t> beginRestore();
    bool isCurrent(std::uint64_t ticket) const;
    // Only the restore that holds this ticket ends.
    void endRestore(std::uint64_t ticket);

    // Stops may overlap; the gate opens again when the last one ends.
    void beginStop();
    void endStop();

    // False when a release is already in progress.
    bool beginRelease();
    void endRelease();

private:
    // Wraps to 0 after the largest value.
    void advance() { ++revision_; }

    std::uint64_t revision_ = 0;
    std::optional<std::uint64_t> restore_;
    int stops_ = 0;
    bool isReleasing_ = false;
};

// The four recovery commands of the global hot keys, the menu and the dashboard. The raw value is
// also the identifier the hot keys are registered under.
enum class ControllerShortcut : std::uint32_t { restore = 1, stop = 2, release = 3, ipadMode = 4 };

inline constexpr std::array<ControllerShortcut, 4> allControllerShortcuts{
    ControllerShortcut::restore, ControllerShortcut::stop, ControllerShortcut::release, ControllerShortcut::ipadMode};

std::string_view title(ControllerShortcut shortcut);
// The key bound together with Control, Option and Command.
std::string_view keyHint(ControllerShortcut shortcut);
constexpr std::uint32_t rawValue(ControllerShortcut shortcut) { return static_cast<std::uint32_t>(shortcut); }
// Absent for anything but 1 to 4.
std::optional<ControllerShortcut> controllerShortcutFromRaw(std::uint32_t raw);

// A key held down performs its command once, however many repeats arrive; each shortcut latches
// on its own.
class ShortcutPressLatch {
public:
    // True for a new press, false for a key repeat.
    bool press(ControllerShortcut shortcut) { return held_.insert(shortcut).second; }
    void release(ControllerShortcut shortcut) { held_.erase(shortcut); }

private:
    std::set<ControllerShortcut> held_;
};

}  // namespace zd::core
