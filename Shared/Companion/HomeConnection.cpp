/*
 * Decides which step a first-use guide shows and which single action the home screen's connection
 * button offers. Every function is a pure mapping from the facts passed in, so callers ask again
 * whenever a fact changes. The button is resolved in two stages: the facts give an action, and the
 * action then gives the label and whether it can be pressed.
 */
#include "Shared/Companion/HomeConnection.hpp"

namespace zd::shared {

std::optional<FirstUseGuideStep> firstUseGuideStep(int value) {
    // The range check must come before the cast, which would otherwise yield a value with no named
    // step.
    if (value < 0 || value > 4) return std::nullopt;
    return static_cast<FirstUseGuideStep>(value);
}

namespace FirstUseGuide {

bool shouldStart(std::string_view disposition, bool paired, bool catalogReadable) {
    return disposition == "new" && !paired && catalogReadable;
}

FirstUseGuideStep reconciled(FirstUseGuideStep step, bool paired, bool connected) {
    using G = FirstUseGuideStep;
    if (step == G::install || step == G::prepareMac) return step;
    if (!paired) return G::pair;  // pairing was lost: back to pairing
    // Being connected already skips the connect step: pair with both facts true goes straight to
    // explore.
    if (step == G::pair) return connected ? G::explore : G::connect;
    if (step == G::connect && connected) return G::explore;
    // Explore stays even when the connection drops; only lost pairing leads back from it.
    return step;
}

}  // namespace FirstUseGuide

// The order of the checks is the priority. Missing target and running attempt come first, then the
// states of the target itself, then a retry, and only then a switch away from another Mac.
HomeConnectionAction resolveHomeConnectionAction(const HomeConnectionFacts& f) {
    using A = HomeConnectionAction;
    if (!f.targetID) return A::choose;
    if (f.busy) return A::connecting;
    // False when there is no current Mac, so a frame or Sidecar session counts for the target only
    // if the identifiers match.
    const bool current = f.currentID && *f.currentID == *f.targetID;
    if (f.hasFrame && current) return A::connected;
    if (f.sidecarConnected && current) return A::returnToMac;
    if (f.retry) return A::retry;
    if (f.currentID && !current && (f.hasFrame || f.sidecarConnected)) return A::switchMac;
    // Even with nothing connected, another Mac may still hold the iPad. With target A and owner B
    // the action is a switch; with owner A or none it is a plain connect.
    if (f.ownerID && *f.ownerID != *f.targetID) return A::switchMac;
    return A::connect;
}

std::string title(HomeConnectionAction action, std::string_view name) {
    const std::string n(name);
    switch (action) {
        case HomeConnectionAction::choose: return "先选择 Mac";
        case HomeConnectionAction::connect: return "连接到 " + n;
        case HomeConnectionAction::retry: return "重试连接 " + n;
        case HomeConnectionAction::switchMac: return "切换到 " + n;
        case HomeConnectionAction::connecting: return "正在连接 " + n + "…";
        case HomeConnectionAction::connected: return "已连接 " + n;
        case HomeConnectionAction::returnToMac: return "返回 " + n + " 画面";
    }
    return {};
}

bool enabled(HomeConnectionAction action) {
    switch (action) {
        case HomeConnectionAction::connect:
        case HomeConnectionAction::retry:
        case HomeConnectionAction::switchMac:
        case HomeConnectionAction::returnToMac: return true;
        case HomeConnectionAction::choose:
        case HomeConnectionAction::connecting:
        case HomeConnectionAction::connected: return false;
    }
    return false;
}

}  // namespace zd::shared
