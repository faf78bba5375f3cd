// The wizard's draft: its step, and the draft written as the wizard goes.
#include "ZendriftController/Model/AppModel/Setup/SetupDrafts.hpp"

#include <exception>

#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

void SetupDrafts::setSetupDraftNotice(std::string notice) {
    model_.assign(setupDraftNotice_, std::move(notice), AppModelProperty::setupDraftNotice);
}

void SetupDrafts::setSetupStep(int step) {
    model_.assign(setupStep_, step, AppModelProperty::setupStep);
    persistSetupDraft();
}

// False means only that the write itself failed, which callers take as a reason to keep the wizard
// open. When there is nothing to write, as with a hidden sheet, settings mode or loading, the
// result is true.
bool SetupDrafts::persistSetupDraft() {
    const auto& setup = model_.setup();
    if (!setup.configurationReadIssue().empty() || !setup.showSetup() || setup.settingsMode() || loadingSetupDraft_ ||
        !setupDraftWritable_)
        return true;
    const auto stage = core::setupStageFromRaw(setupStep_);
    if (!stage) return true;
    // Starts from the kept draft so that its read hints survive; only the stage and the
    // configuration are replaced.
    auto draft =
        setupDraft_.value_or(core::SetupDraft(setup.appliedConfiguration(), core::SetupStage::chooseDevice, {}));
    draft.stage = *stage;
    draft.configuration = setup.configuration();
    try {
        core::SetupDraftStore{model_.file("setup-draft.json")}.save(draft);
    } catch (const std::exception&) {
        model_.assign(setupDraftNotice_, std::string(draftSaveFailedText), AppModelProperty::setupDraftNotice);
        return false;
    }
    // Kept only after the file was written, so a failed save leaves the earlier draft in memory.
    setupDraft_ = std::move(draft);
    model_.assign(setupDraftNotice_, std::string(), AppModelProperty::setupDraftNotice);
    return true;
}

void SetupDrafts::markSetupHintRead(const std::string& id) {
    if (!setupDraftWritable_) return;
    if (!setupDraft_)
        setupDraft_ = core::SetupDraft(model_.setup().appliedConfiguration(), core::SetupStage::chooseDevice, {});
    // A hint read before any draft exists still needs one to hold it, hence the new draft above.
    setupDraft_->readHints.insert(id);
    persistSetupDraft();
}

}  // namespace zd::controller
