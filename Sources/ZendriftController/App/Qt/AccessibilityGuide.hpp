#pragma once

// The accessibility guide: a small floating panel beside the settings application while the
// person grants the permission. It shows the permission's state and re-reads it every second on
// the main executor's clock, offers the application itself to drag into the permission list,
// opens the settings page, shows the application in the file manager and, once granted, closes
// and brings back the main window. One per process; show() builds the panel or raises it.

#include <asio/any_io_executor.hpp>

#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ControllerCore/Readiness/AccessibilityReadiness.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"



namespace zd::controller {

class AccessibilityGuide : public QObject {
    Q_OBJECT

public:
    static constexpr int panelWidth = 400;
    static constexpr int panelHeight = 300;
    static constexpr int edgeInset = 24;
    static constexpr double checkInterval = 1;

    // What the guide reaches outside itself; the application sets it once at start.
    struct Environment {
        asio::any_io_executor executor;
        std::shared_ptr<Clock> clock = systemClock();
        std::function<core::AccessibilityReadiness()> readAccessibility;
        // Brings the main window to the front (making one when there is none) and activates.
        std::function<void()> showMainWindow;
        // The application bundle the card offers and the file manager shows; absent outside one.
        std::optional<std::filesystem::path> bundle;
    };

    static AccessibilityGuide& shared();
    void configure(Environment environment);
    // Configures the shared guide and makes it the one the settings' accessibility group opens.
    static void install(Environment environment);

    // Opens the panel, or brings the open one to the front where it is.
    void show();
    // Closes the open panel, if any; its re-reads stop.
    void close() { forget(); }
    // The open panel; none while no panel is open.
    QQuickView* panel() const { return panel_; }

public Q_SLOTS:
    // The buttons' actions, reached from the panel's content.
    void continueToMainWindow();
    void openSettings() const;
    void revealApplication() const;

public:
    // The icon the card shows: this program's bundle's own (its CFBundleIconFile in
    // Contents/Resources, as is or with ".png"); empty when it has none.
    static QString iconURL(const std::optional<std::filesystem::path>& bundle);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AccessibilityGuide() = default;
    void build();
    void read();
    void forget();
    static Awaitable<void> checkLoop(QPointer<AccessibilityGuide> self, Op op);

    Environment environment_;
    QPointer<QQuickView> panel_;
    Task<void> checks_;
};

}  // namespace zd::controller
