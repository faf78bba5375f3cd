/*
 * Builds a floating QML panel on demand, feeds it the permission state and carries out what its
 * buttons ask for. install() supplies the environment and the opener; show() then builds the
 * panel, which takes a first reading and starts a loop of further ones. Each way of closing ends
 * in forget(), which stops that loop and releases the panel, so the next show() builds a new one.
 */
#include "ZendriftController/App/Qt/AccessibilityGuide.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QUrl>

#include "Platform/ProcessInfo.hpp"
#include "Platform/Workspace.hpp"
#include "ZendriftController/Bridge/Gadgets.hpp"
#include "ZendriftController/Views/SettingsGroups.hpp"
#include "ZendriftController/Views/ViewWorkspace.hpp"

namespace zd::controller {

namespace {

constexpr const char* guideContent = "qrc:/qt/qml/Zendrift/Views/AccessibilityGuideContent.qml";

}  // namespace

AccessibilityGuide& AccessibilityGuide::shared() {
    // Never deleted, so this QObject is not torn down during static destruction, when the Qt
    // application may be gone already.
    static AccessibilityGuide* guide = new AccessibilityGuide();
    return *guide;
}

void AccessibilityGuide::configure(Environment environment) { environment_ = std::move(environment); }

void AccessibilityGuide::install(Environment environment) {
    shared().configure(std::move(environment));
    AccessibilityPermissionGroup::guideOpener() = [] { shared().show(); };
}

void AccessibilityGuide::show() {
    if (!panel_) build();
    // build() leaves panel_ null when the content does not load; the next call tries again.
    if (!panel_) return;
    // In front whether or not this program is active; a panel already open keeps its place.
    panel_->show();
    panel_->raise();
}

void AccessibilityGuide::build() {
    auto* panel = new QQuickView();
    panel->setTitle(QStringLiteral("Orvo 助手 · 辅助功能"));
    // Floats above ordinary windows and never takes the focus from the settings application.
    panel->setFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus | Qt::WindowTitleHint |
                    Qt::WindowCloseButtonHint);
    panel->setResizeMode(QQuickView::SizeRootObjectToView);
    panel->resize(panelWidth, panelHeight);
    // Where the modules' own QML files lie (not a default import path of Qt 6.4).
    panel->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    panel->setSource(QUrl(QString::fromLatin1(guideContent)));
    QQuickItem* content = panel->rootObject();
    // The panel has no parent to free it, and panel_ is not set yet, so a failed load must delete
    // it here.
    if (!content) {
        delete panel;
        return;
    }
    content->setProperty("iconSource", iconURL(environment_.bundle));
    if (environment_.bundle)
        content->setProperty("applicationURL", QString::fromStdString(platform::fileURL(*environment_.bundle)));
    // The signals are declared in QML, so they are connected by text: a renamed signal still
    // compiles and fails only at run time.
    connect(content, SIGNAL(continueRequested()), this, SLOT(continueToMainWindow()));
    connect(content, SIGNAL(openSettingsRequested()), this, SLOT(openSettings()));
    connect(content, SIGNAL(revealRequested()), this, SLOT(revealApplication()));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The available area leaves out space the desktop reserves. At 1920 by 1080 from the
        // origin, x is 1920 - 400 - 24 = 1496 and y is 540 - 150 = 390: the right edge, centred in
        // height.
        const QRect area = screen->availableGeometry();
        panel->setPosition(area.x() + area.width() - panelWidth - edgeInset,
                           area.y() + area.height() / 2 - panelHeight / 2);
    }
    panel->installEventFilter(this);
    panel_ = panel;
    // Needs panel_ set, as read() does nothing without it; the first state thus shows at once, not
    // after the first interval.
    read();
    // Without an executor the panel keeps this first reading. The loop holds a QPointer, so it
    // does not keep the guide alive.
    if (environment_.executor)
        checks_ = spawn(environment_.executor, Op(environment_.clock),
                        [self = QPointer(this)](Op op) { return checkLoop(self, std::move(op)); });
}

void AccessibilityGuide::read() {
    if (!panel_ || !panel_->rootObject()) return;
    const auto reading = environment_.readAccessibility ? environment_.readAccessibility()
                                                        : core::AccessibilityReadiness::unavailable;
    panel_->rootObject()->setProperty("access", QVariant::fromValue(AccessibilityGadget(reading)));
}

Awaitable<void> AccessibilityGuide::checkLoop(QPointer<AccessibilityGuide> self, Op op) {
    for (;;) {
        try {
            co_await sleep(op, checkInterval);
        } catch (const Cancelled&) {
            co_return;
        }
        // The guide or its panel may have gone during the sleep, so both are tested before they
        // are used.
        if (op.isCancelled() || !self || !self->panel_) co_return;
        self->read();
    }
}

bool AccessibilityGuide::eventFilter(QObject* watched, QEvent* event) {
    // The close event still goes on to the panel afterwards, which forget() has only scheduled for
    // deletion.
    if (watched == panel_ && event->type() == QEvent::Close) forget();
    return QObject::eventFilter(watched, event);
}

void AccessibilityGuide::forget() {
    // Comes before the early return, so the loop also stops when the panel was destroyed by other
    // means and panel_ is already null.
    checks_.cancel();
    checks_ = {};
    if (!panel_) return;
    QQuickView* closing = panel_;
    // Cleared before the window is touched, so a nested forget() returns early.
    panel_ = nullptr;
    closing->removeEventFilter(this);
    closing->hide();
    // Deleted later because forget() can run inside the panel's own close event or a signal of its
    // content.
    closing->deleteLater();
}

void AccessibilityGuide::continueToMainWindow() {
    if (panel_) panel_->close();
    // A close that did not reach the panel's filter (no window system) still forgets it.
    forget();
    if (environment_.showMainWindow) environment_.showMainWindow();
}

void AccessibilityGuide::openSettings() const {
    ViewWorkspace::openURL(AccessibilityPermissionGroup::accessibilityPaneURL);
}

void AccessibilityGuide::revealApplication() const {
    if (environment_.bundle) ViewWorkspace::reveal(*environment_.bundle);
}

QString AccessibilityGuide::iconURL(const std::optional<std::filesystem::path>& bundle) {
    if (!bundle) return {};
    const auto name = bundleInfoString("CFBundleIconFile");
    // A name with a slash is refused, which keeps the icon directly inside Resources.
    if (!name || name->empty() || name->find('/') != std::string::npos) return {};
    const auto resources = *bundle / "Contents" / "Resources";
    for (const auto& candidate : {resources / *name, resources / (*name + ".png")}) {
        // With an error code, a path that cannot be examined counts as no icon instead of
        // throwing.
        std::error_code ignored;
        if (std::filesystem::is_regular_file(candidate, ignored))
            return QUrl::fromLocalFile(QString::fromStdString(candidate.string())).toString();
    }
    return {};
}

}  // namespace zd::controller
