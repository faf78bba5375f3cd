#pragma once

#include <functional>

namespace zd::controller {

// The model's published values, each announced by itself after it was assigned. setupDraft's read
// hints are not among them: the draft announces nothing of its own.
enum class AppModelProperty {
    engine,
    configuration,
    appliedConfiguration,
    devices,
    displays,
    showSetup,
    settingsMode,
    setupMessage,
    configurationReadIssue,
    setupBusy,
    setupStep,
    setupDraftNotice,
    reviewDisplayRatio,
    setupBasics,
    connectionReport,
    diagnosisBusy,
    loginItemStatus,
    loginItemBusy,
    displayHotKeyStatus,
    userNoticeState,
    ipadGuidanceNotice,
    releasingIPad,
    stoppingRecovery,
    ownershipReleased,
    awaitingIPadConnection,
    automaticSuspended,
};

// How a room of the model announces a change of one of its values.
using AnnounceProperty = std::function<void(AppModelProperty)>;

}  // namespace zd::controller
