#pragma once

// The setup wizard's draft: the wizard's step, the draft in memory with its read hints, whether
// "setup-draft.json" may be written, its notice, and the loads during which nothing is written.
// The setup room that owns it decides when a draft is restored or dropped. Main executor only.

#include <optional>
#include <string>
#include <string_view>

#include "ControllerCore/Storage/SetupDraft.hpp"

namespace zd::controller {

class AppModel;

class SetupDrafts {
public:
    static constexpr std::string_view draftSaveFailedText =
        "设置草稿未能保存。请保留此窗口后重试；原配置和系统授权未改变。";

    explicit SetupDrafts(AppModel& model) : model_(model) {}
    SetupDrafts(const SetupDrafts&) = delete;
    SetupDrafts& operator=(const SetupDrafts&) = delete;

    int setupStep() const { return setupStep_; }
    // Persists the setup draft after the change.
    void setSetupStep(int step);
    const std::optional<core::SetupDraft>& setupDraft() const { return setupDraft_; }
    // The draft in memory, or none; nothing is written.
    void keep(std::optional<core::SetupDraft> draft) { setupDraft_ = std::move(draft); }
    bool setupDraftWritable() const { return setupDraftWritable_; }
    // False once the file could not be read: it stays as it is and is not written over.
    void setWritable(bool writable) { setupDraftWritable_ = writable; }
    const std::string& setupDraftNotice() const { return setupDraftNotice_; }
    void setSetupDraftNotice(std::string notice);
    // While a draft or a configuration is loaded, the changes it makes write no draft.
    void setLoading(bool loading) { loadingSetupDraft_ = loading; }

    // Writes the working copy and the step as the draft, when the wizard is open and the draft may
    // be written; false when the write failed, with the notice saying so.
    bool persistSetupDraft();
    // Keeps the hint as read in the draft, making the draft from the applied configuration first.
    void markSetupHintRead(const std::string& id);

private:
    AppModel& model_;
    int setupStep_ = 0;
    std::optional<core::SetupDraft> setupDraft_;
    bool loadingSetupDraft_ = false;
    bool setupDraftWritable_ = true;
    std::string setupDraftNotice_;
};

}  // namespace zd::controller
