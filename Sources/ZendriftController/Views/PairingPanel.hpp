#pragma once

// The model's pairing window: a floating tool window over the pairing code view, opened on the
// screen of the window that shows the setup view (else the focused window's, else the primary
// screen), centred there and never lower than 12 points above the bottom of its available area.
// It has no transient parent, so a dialog modal to another window leaves it usable. The person's
// close reaches the model's handler, which ends the code; the window goes with the panel.

#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRect>
#include <QScreen>

#include <functional>
#include <memory>

#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

namespace zd::controller {

class PairingPanel final : public PairingWindowController {
public:
    static constexpr int width = 440;
    static constexpr int tallest = 590;
    static constexpr int screenMargin = 80;
    static constexpr int smallest = 360;
    static constexpr int bottomGap = 12;
    // The area used without any screen.
    static constexpr QRect noScreen{0, 0, 1024, 768};

    // Where the panel's content goes on a screen's available area.
    static QRect placement(const QRect& available);
    // The screen the panel opens on: that of the setup view's window, else that of the focused
    // window, else the primary screen; none without screens.
    static QScreen* screenFor(QWindow* setupWindow);

    // What the panels are made from, filled in once the application has made both.
    struct Source {
        QPointer<QQmlEngine> engine;
        QPointer<ConnectionSetupBridge> setup;
    };
    // For the model's system: makes a panel while both are there, else none (no window is shown).
    static std::function<std::shared_ptr<PairingWindowController>(std::weak_ptr<ConnectionSetup>)> factory(
        std::shared_ptr<Source> source);

    // Builds the window, placed and sized; it is not shown yet.
    PairingPanel(QQmlEngine& engine, ConnectionSetupBridge& setup);
    ~PairingPanel() override;
    PairingPanel(const PairingPanel&) = delete;
    PairingPanel& operator=(const PairingPanel&) = delete;

    void show() override;
    void close() override;
    void onClosed(std::function<void()> handler) override;

    QQuickWindow* window() const { return window_; }

private:
    QPointer<QQuickWindow> window_;
    std::shared_ptr<std::function<void()>> closed_ = std::make_shared<std::function<void()>>();
    QPointer<QObject> watch_;
};

}  // namespace zd::controller
