/*
 * Tracks a four-step first connection as a small state machine and derives from it what the stage
 * says and shows. Success events count only for the step the flow stands at, so late or repeated
 * ones have no effect. The active and the failed step are never both set: a failure clears the
 * active step, and the flow then stands still until a retry, a late Sidecar confirmation or a
 * fresh start. The stage rules hold no state of their own; they read one snapshot or compare two,
 * so the caller must keep the previous one.
 */
#include "Shared/Companion/FirstConnectProgress.hpp"

#include <algorithm>

namespace zd::shared {

using S = FirstConnectNodeState;
using N = FirstConnectNode;

std::string_view rawValue(FirstConnectNode n) { return json::rawValue(n); }
std::optional<FirstConnectNode> firstConnectNodeFromRaw(std::string_view raw) {
    return json::fromRaw<FirstConnectNode>(raw);
}
std::string_view rawValue(FirstConnectNodeState s) { return json::rawValue(s); }
std::optional<FirstConnectNodeState> firstConnectNodeStateFromRaw(std::string_view raw) {
    return json::fromRaw<FirstConnectNodeState>(raw);
}

std::string_view title(FirstConnectNode n) {
    switch (n) {
        case N::pairing: return "配对";
        case N::account: return "账户";
        case N::frame: return "画面";
        case N::sidecar: return "随航";
    }
    // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
    // when a new step has no title.
    return {};
}

void FirstConnectProgress::reset() { *this = FirstConnectProgress(); }

void FirstConnectProgress::begin() {
    reset();
    states_[index(N::pairing)] = S::active;
    activeNode_ = N::pairing;
}

// Completes one step and activates the next together. After pairingSucceeded() the account step is
// active, so a second call fails the check and changes nothing.
void FirstConnectProgress::advance(FirstConnectNode from, FirstConnectNode to) {
    if (activeNode_ != from) return;
    states_[index(from)] = S::completed;
    states_[index(to)] = S::active;
    activeNode_ = to;
}

void FirstConnectProgress::pairingSucceeded() { advance(N::pairing, N::account); }
void FirstConnectProgress::accountAuthenticated() { advance(N::account, N::frame); }
void FirstConnectProgress::firstFrameReceived() { advance(N::frame, N::sidecar); }

void FirstConnectProgress::sidecarConfirmed() {
    // Sidecar can be active or failed only after the three earlier steps completed, so passing
    // this check leaves all four completed.
    if (activeNode_ != N::sidecar && failedNode_ != N::sidecar) return;
    states_[index(N::sidecar)] = S::completed;
    activeNode_.reset();
    failedNode_.reset();
    failureReason_.reset();
}

void FirstConnectProgress::retryAccount() {
    // Pairing stays completed, so the flow resumes at the account step instead of starting over.
    if (failedNode_ != N::account) return;
    failedNode_.reset();
    failureReason_.reset();
    states_[index(N::account)] = S::active;
    activeNode_ = N::account;
}

void FirstConnectProgress::fail(std::string reason) {
    // A failure before begin(), after completion or after an earlier failure has no active step to
    // mark, so it is dropped and the first reason stays.
    if (!activeNode_) return;
    states_[index(*activeNode_)] = S::failed;
    failedNode_ = activeNode_;
    failureReason_ = std::move(reason);
    // Cleared last, because the failed step is taken from it.
    activeNode_.reset();
}

bool FirstConnectProgress::hasBegun() const {
    return std::any_of(states_.begin(), states_.end(), [](S s) { return s != S::idle; });
}

bool FirstConnectProgress::allCompleted() const {
    return std::all_of(states_.begin(), states_.end(), [](S s) { return s == S::completed; });
}

int FirstConnectProgress::furthestReachedNodeIndex() const {
    int furthest = -1;
    for (int i = 0; i < static_cast<int>(states_.size()); ++i) {
        const S s = states_[static_cast<std::size_t>(i)];
        // Steps after a failure do not count. Completed, completed, active, idle gives 2;
        // completed, failed, idle, idle gives 0; a failed first step gives -1.
        if (s == S::failed) break;
        if (s == S::active || s == S::completed) furthest = i;
    }
    return furthest;
}

// A step at index i has i connectors before it, so index 2 lights 2. The floor turns -1, nothing
// reached, into 0.
int FirstConnectProgress::litConnectorCount() const { return std::max(furthestReachedNodeIndex(), 0); }

std::optional<FirstConnectNode> FirstConnectProgress::currentStatusNode() const {
    for (S wanted : {S::active, S::failed})
        for (N node : allFirstConnectNodes)
            if (state(node) == wanted) return node;
    // Nothing is active or failed here, so the flow is either finished, which yields the last
    // step, or not begun, which yields nothing.
    for (auto it = allFirstConnectNodes.rbegin(); it != allFirstConnectNodes.rend(); ++it)
        if (state(*it) == S::completed) return *it;
    return std::nullopt;
}

namespace FirstConnectStageRules {

namespace {

// The first step in flow order that entered the state with this change.
std::optional<FirstConnectNode> newly(S wanted, const FirstConnectProgress& previous,
                                      const FirstConnectProgress& current) {
    for (N node : allFirstConnectNodes)
        if (current.state(node) == wanted && previous.state(node) != wanted) return node;
    return std::nullopt;
}

}  // namespace

FirstConnectStageUpdate update(const FirstConnectProgress& previous, const FirstConnectProgress& current) {
    using H = FirstConnectStageHaptic;
    // Covers a reset: the track goes away without an announcement, whatever the previous snapshot
    // held.
    if (!current.hasBegun()) return {std::nullopt, H::none, false, false};
    // Only a step that has just failed counts, so comparing again with an unchanged failure does
    // not repeat the warning.
    if (auto failed = newly(S::failed, previous, current)) return {failureText(*failed), H::warning, false, true};
    if (auto completed = newly(S::completed, previous, current)) {
        if (*completed == N::sidecar) return {completionText(N::sidecar), H::success, true, true};
        return {completionText(*completed), H::light, false, true};
    }
    // Progress without a new result, such as begin() or retryAccount(), keeps the track visible
    // and stays silent.
    return {std::nullopt, H::none, false, true};
}

std::string completionText(FirstConnectNode node) {
    switch (node) {
        case N::pairing: return "配对完成";
        case N::account: return "账户验证完成";
        case N::frame: return "画面连接完成";
        case N::sidecar: return "随航连接完成";
    }
    return {};
}

std::string failureText(FirstConnectNode node) {
    switch (node) {
        case N::pairing: return "配对失败";
        case N::account: return "账户验证失败";
        case N::frame: return "画面连接失败";
        case N::sidecar: return "随航连接失败";
    }
    return {};
}

std::string progressText(FirstConnectNode node, bool sidecarWaitingForMacUnlock) {
    switch (node) {
        case N::pairing: return "正在向 Mac 验证配对码…";
        case N::account: return "正在验证 Mac 账户…";
        case N::frame: return "等待第一帧画面…";
        case N::sidecar:
            if (sidecarWaitingForMacUnlock) return "Mac 还在登录界面。解锁后才能选 iPad、进入随航。";
            return "正在进入随航…";
    }
    return {};
}

std::string statusText(FirstConnectNode node, FirstConnectNodeState state, bool sidecarWaitingForMacUnlock) {
    switch (state) {
        case S::idle: return {};
        case S::active: return progressText(node, sidecarWaitingForMacUnlock);
        case S::completed: return completionText(node);
        case S::failed: return failureText(node);
    }
    return {};
}

bool trackVisible(const FirstConnectProgress& progress, bool settled) {
    if (!progress.hasBegun()) return false;
    // The track outlives the last completion until the caller reports the stage as settled.
    return !(progress.allCompleted() && settled);
}

std::optional<double> ringProgressOverride(const FirstConnectProgress& progress, bool settled) {
    if (!progress.hasBegun()) return std::nullopt;
    if (progress.allCompleted() && settled) return std::nullopt;
    // Completed but not yet settled: the ring is held full. Once settled, the check above returns
    // nothing and the override ends.
    if (progress.sidecarCompleted()) return 1.0;
    return connectingRingProgress;
}

}  // namespace FirstConnectStageRules

}  // namespace zd::shared
