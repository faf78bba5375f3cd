/*
 * Builds one display line from the engine's phase, observed mode, snapshot and failure. The
 * summary starts from the two-argument title, which hands over to the one-argument title unless
 * recovery is paused and no operation or sleep is showing. Progress and sleep are tested before
 * the observed mode, so a verified mode never hides them.
 */
#include "ZendriftController/Model/AppModel/Presentation/ConnectionTitles.hpp"

namespace zd::controller {

using core::LinkState;
using core::Phase;

std::string ConnectionTitles::title(const core::TransitionEngine& engine) {
    const auto& phase = engine.phase();
    const auto kind = phase.kind();
    if (engine.showsOperationProgress()) return phase.title();
    if (kind == Phase::Kind::sleepRequested || kind == Phase::Kind::sleeping) return phase.title();
    if (const auto mode = engine.observedMode()) return core::title(*mode) + "已核验";
    if (engine.universalNeedsVerification()) return "iPad 键鼠控制 · 当前状态待核验";
    return phase.title();
}

std::string ConnectionTitles::title(const core::TransitionEngine& engine, bool recoveryPaused) {
    const auto kind = engine.phase().kind();
    if (!recoveryPaused || engine.showsOperationProgress() || kind == Phase::Kind::sleepRequested ||
        kind == Phase::Kind::sleeping) {
        return title(engine);
    }
    if (const auto mode = engine.observedMode()) return core::title(*mode) + "已核验 · 自动恢复已暂停";
    // An older snapshot is not enough to claim a disconnection; it falls through to the text that
    // asks for verification.
    if (engine.snapshotIsRecent() && engine.snapshot().sidecar == LinkState::disconnected)
        return "已断开随航 · 自动恢复已暂停";
    return "自动恢复已暂停 · 当前连接待核验";
}

std::string ConnectionTitles::summary(const core::TransitionEngine& engine, bool recoveryPaused) {
    std::string t = title(engine, recoveryPaused);
    const auto& standing = engine.failure();
    if (engine.showsOperationProgress() || !standing) return t;
    // The title, which would carry the paused suffix, is dropped here, so the suffix is added
    // again.
    if (!engine.observedMode()) return standing->message() + (recoveryPaused ? " · 自动恢复已暂停" : "");
    const auto& requested = engine.lastRequested();
    const std::string detail = (engine.failureFromObservation() || !requested)
                                   ? standing->message()
                                   : "本次" + core::title(*requested) + "未完成";
    return t + " · " + detail;
}

}  // namespace zd::controller
