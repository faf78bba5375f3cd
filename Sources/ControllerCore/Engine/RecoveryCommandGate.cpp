/*
 * Arbitrates between restore, stop and release with a revision counter, and gives the shortcuts
 * their texts. Beginning a stop or release advances the revision, so a running restore finds its
 * ticket stale through isCurrent. A begun stop or release keeps the gate shut until its matching
 * end.
 */
#include "ControllerCore/Engine/RecoveryCommandGate.hpp"

namespace zd::core {

std::optional<std::uint64_t> RecoveryCommandGate::beginRestore() {
    if (isReleasing_ || stops_ > 0 || restore_) return std::nullopt;
    advance();
    // From revision 0 the ticket is 1; a stop moves on to 2, and ticket 1 stays stale after that
    // stop ends.
    restore_ = revision_;
    return revision_;
}

bool RecoveryCommandGate::isCurrent(std::uint64_t ticket) const {
    return ticket == revision_ && !isReleasing_ && stops_ <= 0;
}

void RecoveryCommandGate::endRestore(std::uint64_t ticket) {
    // A stop or release leaves restore_ set, so even a stale restore must end before another can
    // begin.
    if (restore_ == ticket) restore_.reset();
}

void RecoveryCommandGate::beginStop() {
    advance();
    ++stops_;
}

void RecoveryCommandGate::endStop() {
    // A surplus end is ignored; a negative count would let the next stop leave the gate open.
    if (stops_ > 0) --stops_;
}

bool RecoveryCommandGate::beginRelease() {
    // A refused caller must not call endRelease, which would end the release already running.
    if (isReleasing_) return false;
    advance();
    isReleasing_ = true;
    return true;
}

void RecoveryCommandGate::endRelease() { isReleasing_ = false; }

std::string_view title(ControllerShortcut shortcut) {
    switch (shortcut) {
        case ControllerShortcut::restore: return "恢复 Mac 画面";
        case ControllerShortcut::stop: return "停止恢复";
        case ControllerShortcut::release: return "释放 iPad";
        case ControllerShortcut::ipadMode: return "进入 iPad 模式";
    }
    return {};
}

std::string_view keyHint(ControllerShortcut shortcut) {
    switch (shortcut) {
        case ControllerShortcut::restore: return "⌃⌥⌘R";
        case ControllerShortcut::stop: return "⌃⌥⌘S";
        case ControllerShortcut::release: return "⌃⌥⌘I";
        case ControllerShortcut::ipadMode: return "⌃⌥⌘P";
    }
    return {};
}

std::optional<ControllerShortcut> controllerShortcutFromRaw(std::uint32_t raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<ControllerShortcut>(raw);
}

}  // namespace zd::core
