#pragma once

// Answers the model's alerts and save panels from a script, and keeps what was shown. With
// nothing scripted an alert is dismissed and a save panel cancelled.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ZendriftController/Model/Presenter.hpp"

namespace zd::testing {

class ScriptedPresenter final : public controller::Presenter {
public:
    // Work run when the alert shows, before it is answered (another operation starting meanwhile).
    std::function<void()> whileShown;

    void answerAlert(controller::AlertResponse response) { alerts_.push_back(response); }
    void answerSavePanel(std::optional<std::filesystem::path> file) { panels_.push_back(std::move(file)); }

    const std::vector<controller::AlertRequest>& shownAlerts() const { return shownAlerts_; }
    const std::vector<controller::SavePanelRequest>& shownPanels() const { return shownPanels_; }
    const std::vector<std::string>& sounds() const { return sounds_; }

    Awaitable<controller::AlertResponse> alert(controller::AlertRequest request) override {
        shownAlerts_.push_back(request);
        if (whileShown) whileShown();
        controller::AlertResponse response;
        // Unanswered, the text field keeps what it was filled with.
        response.text = request.textField.value_or("");
        if (!alerts_.empty()) {
            response = alerts_.front();
            alerts_.pop_front();
        }
        co_return response;
    }
    Awaitable<std::optional<std::filesystem::path>> savePanel(controller::SavePanelRequest request) override {
        shownPanels_.push_back(std::move(request));
        std::optional<std::filesystem::path> file;
        if (!panels_.empty()) {
            file = panels_.front();
            panels_.pop_front();
        }
        co_return file;
    }
    void playSound(std::string name) override { sounds_.push_back(std::move(name)); }

private:
    std::deque<controller::AlertResponse> alerts_;
    std::deque<std::optional<std::filesystem::path>> panels_;
    std::vector<controller::AlertRequest> shownAlerts_;
    std::vector<controller::SavePanelRequest> shownPanels_;
    std::vector<std::string> sounds_;
};

}  // namespace zd::testing
