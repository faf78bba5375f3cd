/*
 * Builds a window from QML, places it on a screen and reports its closing to a handler. The panel
 * and an event filter on the window share one handler cell, so a handler given after construction
 * still reaches the filter. That handler may drop the panel in the middle of the window's close
 * event, so the destructor first cuts the filter off from the handler and then leaves the window's
 * deletion to the event loop.
 */
#include "ZendriftController/Views/PairingPanel.hpp"

#include <QGuiApplication>
#include <QEvent>
#include <QQmlComponent>

#include <algorithm>
#include <cmath>

namespace zd::controller {

namespace {

// Tells of each close of its window (the close button's, and the ones asked for) and lets it go on.
class PairingPanelCloseWatch : public QObject {
public:
    // The window is the parent and so deletes the filter.
    PairingPanelCloseWatch(QObject* window, std::shared_ptr<std::function<void()>> closed)
        : QObject(window), closed_(std::move(closed)) {}

    bool eventFilter(QObject*, QEvent* event) override {
        // The handler may end the code and so the panel: it runs from a copy.
        if (event->type() == QEvent::Close)
            if (auto handler = *closed_) handler();
        return false;
    }
    // Swaps only this filter's pointer for an empty cell; a handler already running is unaffected,
    // since it runs from its own copy.
    void forget() { closed_ = std::make_shared<std::function<void()>>(); }

private:
    std::shared_ptr<std::function<void()>> closed_;
};

}  // namespace

QRect PairingPanel::placement(const QRect& available) {
    // An available height of 800 gives 590, 500 gives 420, and 400 gives 360, as the lower limit
    // is applied last.
    const int height = std::max(smallest, std::min(available.height() - screenMargin, tallest));
    const double midX = available.x() + available.width() / 2.0;
    const double midY = available.y() + available.height() / 2.0;
    // Added up by hand because QRect::bottom() is one less than y plus height.
    const double bottom = available.y() + available.height();
    // The smaller top wins. With y 0 and a height of 380 the panel is 360 high: centring gives 10,
    // the bottom gap gives 8, so it sits at 8.
    const double top = std::min(midY - height / 2.0, bottom - bottomGap - height);
    return QRect(int(std::lround(midX - width / 2.0)), int(std::lround(top)), width, height);
}

QScreen* PairingPanel::screenFor(QWindow* setupWindow) {
    if (setupWindow && setupWindow->screen()) return setupWindow->screen();
    if (QWindow* focused = QGuiApplication::focusWindow(); focused && focused->screen()) return focused->screen();
    return QGuiApplication::primaryScreen();
}

std::function<std::shared_ptr<PairingWindowController>(std::weak_ptr<ConnectionSetup>)> PairingPanel::factory(
    std::shared_ptr<Source> source) {
    return [source](std::weak_ptr<ConnectionSetup>) -> std::shared_ptr<PairingWindowController> {
        // The source is read at each call, so a factory made before the engine and setup exist
        // works once they are filled in, and gives null after either is destroyed.
        if (!source->engine || !source->setup) return nullptr;
        auto panel = std::make_shared<PairingPanel>(*source->engine, *source->setup);
        if (!panel->window()) return nullptr;
        return panel;
    };
}

PairingPanel::PairingPanel(QQmlEngine& engine, ConnectionSetupBridge& setup) {
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Zendrift/Views/PairingPanelWindow.qml")));
    // Passed as an initial property so that the window's bindings have the setup when they are
    // first evaluated.
    QObject* made = component.createWithInitialProperties({{QStringLiteral("setup"), QVariant::fromValue<QObject*>(&setup)}});
    window_ = qobject_cast<QQuickWindow*>(made);
    if (!window_) {
        qWarning("pairing panel: %s", qPrintable(component.errorString()));
        // The component may have made an object that is not a window; it has no other owner here.
        // window_ stays null, which factory() turns into no panel.
        delete made;
        return;
    }
    QScreen* screen = screenFor(setup.sharingProbeWindow());
    if (screen) window_->setScreen(screen);
    window_->setGeometry(placement(screen ? screen->availableGeometry() : noScreen));
    auto* watch = new PairingPanelCloseWatch(window_, closed_);
    window_->installEventFilter(watch);
    watch_ = watch;
}

PairingPanel::~PairingPanel() {
    // Later closes of the window end nothing.
    if (watch_) static_cast<PairingPanelCloseWatch*>(watch_.data())->forget();
    // Possibly from inside the window's own close: it goes once that is over.
    if (window_) {
        // Hidden at once, because the deletion waits for the event loop.
        window_->hide();
        window_->deleteLater();
    }
}

void PairingPanel::show() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void PairingPanel::close() {
    if (window_) window_->close();
}

// Writes into the shared cell instead of replacing the pointer, which would leave the filter with
// the old handler.
void PairingPanel::onClosed(std::function<void()> handler) { *closed_ = std::move(handler); }

}  // namespace zd::controller
