#pragma once

// The model's modal interaction: alerts, confirmations and save panels. Every call is an
// awaitable that resolves when the person answers; no nested event loop runs meanwhile, so a
// caller checks its guards again after the answer. The Qt layer draws them; tests script them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Async.hpp"

namespace zd::controller {

struct AlertRequest {
    enum class Style { informational, warning, critical };

    std::string message;
    std::string informative;
    // Titled buttons, first the default one.
    std::vector<std::string> buttons;
    // The title of a check box under the text, when there is one.
    std::optional<std::string> checkBox;
    Style style = Style::informational;

    // A one-line text field under the text (260 × 24, holding the focus), filled with this text.
    std::optional<std::string> textField;
    // The button whose action cannot be undone: drawn red and never the default, so that one
    // Return answers as the cancel button does.
    std::optional<int> destructiveButton;
};

struct AlertResponse {
    // Index into the request's buttons; -1 when the alert was dismissed without a button.
    int button = -1;
    bool checked = false;

    // What the text field held when the alert was answered.
    std::string text;
};

struct SavePanelRequest {
    std::string title;
    // The preset file name.
    std::string fileName;
    // A line above the file name field; empty: none.
    std::string message;
};

// The system sounds the model plays.
namespace SystemSound {
inline constexpr std::string_view basso = "Basso";
inline constexpr std::string_view glass = "Glass";
inline constexpr std::string_view beep = "beep";
}  // namespace SystemSound

class Presenter {
public:
    virtual ~Presenter() = default;
    virtual Awaitable<AlertResponse> alert(AlertRequest request) = 0;
    // The chosen file, or nothing when the panel was cancelled.
    virtual Awaitable<std::optional<std::filesystem::path>> savePanel(SavePanelRequest request) = 0;
    // A named system sound ("Glass", "Basso", ...); may do nothing.
    virtual void playSound(std::string) {}
};

}  // namespace zd::controller
