#pragma once

// Where the companion app's first connection to a new Mac stands (four steps: pairing code,
// account, first frame, Sidecar) and what the stage does about each change. Pure values.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Support/Json.hpp"

namespace zd::shared {

// In flow order.
enum class FirstConnectNode { pairing, account, frame, sidecar };
enum class FirstConnectNodeState { idle, active, completed, failed };

}  // namespace zd::shared

template <>
struct zd::json::EnumRaw<zd::shared::FirstConnectNode> {
    using N = zd::shared::FirstConnectNode;
    static constexpr std::array table{
        std::pair{N::pairing, std::string_view("pairing")},
        std::pair{N::account, std::string_view("account")},
        std::pair{N::frame, std::string_view("frame")},
        std::pair{N::sidecar, std::string_view("sidecar")},
    };
};

template <>
struct zd::json::EnumRaw<zd::shared::FirstConnectNodeState> {
    using S = zd::shared::FirstConnectNodeState;
    static constexpr std::array table{
        std::pair{S::idle, std::string_view("idle")},
        std::pair{S::active, std::string_view("active")},
        std::pair{S::completed, std::string_view("completed")},
        std::pair{S::failed, std::string_view("failed")},
    };
};

namespace zd::shared {

inline constexpr std::array allFirstConnectNodes{FirstConnectNode::pairing, FirstConnectNode::account,
                                                 FirstConnectNode::frame, FirstConnectNode::sidecar};

std::string_view rawValue(FirstConnectNode n);
std::optional<FirstConnectNode> firstConnectNodeFromRaw(std::string_view raw);
std::string_view rawValue(FirstConnectNodeState s);
std::optional<FirstConnectNodeState> firstConnectNodeStateFromRaw(std::string_view raw);
// "配对", "账户", "画面", "随航".
std::string_view title(FirstConnectNode n);

class FirstConnectProgress {
public:
    // Every step idle, nothing active or failed.
    FirstConnectProgress() = default;

    std::optional<FirstConnectNode> activeNode() const { return activeNode_; }
    std::optional<FirstConnectNode> failedNode() const { return failedNode_; }
    const std::optional<std::string>& failureReason() const { return failureReason_; }
    FirstConnectNodeState state(FirstConnectNode node) const { return states_[index(node)]; }

    // Events; one that does not fit the current state changes nothing.
    void begin();
    void reset();
    void pairingSucceeded();
    void accountAuthenticated();
    void firstFrameReceived();
    // Also completes a Sidecar step that was reported failed.
    void sidecarConfirmed();
    // Only the account step can be retried in place.
    void retryAccount();
    void fail(std::string reason);

    bool hasBegun() const;
    bool allCompleted() const;
    bool sidecarCompleted() const { return state(FirstConnectNode::sidecar) == FirstConnectNodeState::completed; }
    // The last step reached (active or completed) before the first failed one; -1 when none.
    int furthestReachedNodeIndex() const;
    // The lit connectors between the drawn steps.
    int litConnectorCount() const;
    // The step whose status the status bar shows.
    std::optional<FirstConnectNode> currentStatusNode() const;

    friend bool operator==(const FirstConnectProgress&, const FirstConnectProgress&) = default;

private:
    static std::size_t index(FirstConnectNode node) { return static_cast<std::size_t>(node); }
    void advance(FirstConnectNode from, FirstConnectNode to);

    std::optional<FirstConnectNode> activeNode_;
    std::optional<FirstConnectNode> failedNode_;
    std::optional<std::string> failureReason_;
    std::array<FirstConnectNodeState, 4> states_{FirstConnectNodeState::idle, FirstConnectNodeState::idle,
                                                 FirstConnectNodeState::idle, FirstConnectNodeState::idle};
};

enum class FirstConnectStageHaptic { none, light, success, warning };

// What the stage does about one change of progress.
struct FirstConnectStageUpdate {
    std::optional<std::string> announcement;
    FirstConnectStageHaptic haptic = FirstConnectStageHaptic::none;
    bool closesRings = false;
    bool showsTrack = false;

    friend bool operator==(const FirstConnectStageUpdate&, const FirstConnectStageUpdate&) = default;
};

namespace FirstConnectStageRules {

inline constexpr double trackFadeDelay = 2.0;
// The ring progress shown while Sidecar is not yet confirmed.
inline constexpr double connectingRingProgress = 0.25;

// Depends on the step states only; a failure outranks a completion in the same change.
FirstConnectStageUpdate update(const FirstConnectProgress& previous, const FirstConnectProgress& current);
std::string completionText(FirstConnectNode node);
std::string failureText(FirstConnectNode node);
// sidecarWaitingForMacUnlock: Sidecar cannot be entered while the Mac is at its login window.
std::string progressText(FirstConnectNode node, bool sidecarWaitingForMacUnlock);
std::string statusText(FirstConnectNode node, FirstConnectNodeState state, bool sidecarWaitingForMacUnlock);
// settled: the finished stage has settled; it matters only once every step is completed.
bool trackVisible(const FirstConnectProgress& progress, bool settled);
std::optional<double> ringProgressOverride(const FirstConnectProgress& progress, bool settled);

}  // namespace FirstConnectStageRules

}  // namespace zd::shared
