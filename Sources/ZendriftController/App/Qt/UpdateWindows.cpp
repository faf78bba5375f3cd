/*
 * Shows the stages of an update in one QML window and passes the user's answers back through
 * stored callbacks. A show call stores its callback first, then has present create the window if
 * needed and set the stage and the item's details as properties of the QML root. The root's
 * signals come back through the slots, which answer the stored callback. When the QML cannot be
 * loaded there is no window, and showFound and showReady answer "later" themselves.
 */
#include "ZendriftController/App/Qt/UpdateWindows.hpp"

#include <QEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>

#include <utility>

namespace zd::controller {

namespace {
constexpr const char* updateContent = "qrc:/qt/qml/Zendrift/Views/UpdateWindowContent.qml";
}  // namespace

QmlUpdateWindows::~QmlUpdateWindows() {
    if (!window_) return;
    // Its last events must not reach a filter that is going itself.
    window_->removeEventFilter(this);
    delete window_.data();
}

QQuickItem* QmlUpdateWindows::content() {
    if (!window_) {
        auto* window = new QQuickView();
        window->setTitle(QStringLiteral("软件更新"));
        window->setResizeMode(QQuickView::SizeViewToRootObject);
        window->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        window->setSource(QUrl(QString::fromLatin1(updateContent)));
        QQuickItem* root = window->rootObject();
        if (!root) {
            delete window;
            return nullptr;
        }
        // The view takes its size from the root item, so this sets the window's width too.
        root->setWidth(windowWidth);
        // Connected by name, as these signals are declared in QML and have no C++ type to refer
        // to.
        connect(root, SIGNAL(installRequested()), this, SLOT(install()));
        connect(root, SIGNAL(skipRequested()), this, SLOT(skip()));
        connect(root, SIGNAL(laterRequested()), this, SLOT(later()));
        connect(root, SIGNAL(cancelRequested()), this, SLOT(cancel()));
        connect(root, SIGNAL(relaunchRequested()), this, SLOT(relaunch()));
        window->installEventFilter(this);
        window_ = window;
    }
    return window_->rootObject();
}

void QmlUpdateWindows::present(const update::FeedItem& item, const char* stage) {
    QQuickItem* root = content();
    if (!root) return;
    root->setProperty("stage", QString::fromLatin1(stage));
    root->setProperty("displayVersion", QString::fromStdString(item.displayVersion));
    root->setProperty("build", QString::fromStdString(item.build));
    root->setProperty("critical", item.critical);
    root->setProperty("informationOnly", item.informationOnly);
    window_->show();
    window_->raise();
}

void QmlUpdateWindows::showFound(const update::FeedItem& item, const std::string& installedVersion,
                                 std::function<void(UpdateChoice)> choose) {
    choose_ = std::move(choose);
    present(item, "found");
    // Set after present, which may just have made the window.
    if (window_) window_->rootObject()->setProperty("installedVersion", QString::fromStdString(installedVersion));
    // Without a window there is nobody to ask: later.
    if (!window_) this->choose(UpdateChoice::dismiss);
}

void QmlUpdateWindows::showDownloading(const update::FeedItem& item, std::uint64_t received, std::uint64_t total,
                                       std::function<void()> cancel) {
    cancel_ = std::move(cancel);
    present(item, "downloading");
    if (!window_) return;
    // QML numbers are doubles, exact for byte counts up to 2^53.
    window_->rootObject()->setProperty("received", double(received));
    window_->rootObject()->setProperty("total", double(total));
}

void QmlUpdateWindows::showReady(const update::FeedItem& item, std::function<void(bool)> answer) {
    // The download is over: closing the window from here on must not cancel it.
    cancel_ = nullptr;
    ready_ = std::move(answer);
    present(item, "ready");
    if (!window_) answerReady(false);
}

// Drops the callbacks without answering them. The filter goes before the window is hidden, so
// nothing here counts as the user's "later", and deleteLater lets a call from one of the window's
// own signals return first.
void QmlUpdateWindows::close() {
    choose_ = nullptr;
    cancel_ = nullptr;
    ready_ = nullptr;
    if (!window_) return;
    QQuickView* closing = window_;
    window_ = nullptr;
    closing->removeEventFilter(this);
    closing->hide();
    closing->deleteLater();
}

void QmlUpdateWindows::choose(UpdateChoice choice) {
    // Emptied before the call, so a second click finds nothing to answer and the callback may
    // itself lead to a new show call.
    if (auto answer = std::exchange(choose_, nullptr)) answer(choice);
}

void QmlUpdateWindows::answerReady(bool now) {
    if (auto answer = std::exchange(ready_, nullptr)) answer(now);
}

void QmlUpdateWindows::later() {
    choose(UpdateChoice::dismiss);
    answerReady(false);
}

void QmlUpdateWindows::cancel() {
    if (cancel_) cancel_();
}

bool QmlUpdateWindows::eventFilter(QObject* watched, QEvent* event) {
    // Closing the window answers as "later" does, and a running download stops.
    if (watched == window_ && event->type() == QEvent::Close) {
        // While downloading, cancel_ is set and stops the download; later then answers whichever
        // question is still open, if any. The event goes on to the window, which closes but stays
        // in window_ for the next show call unless close() was called.
        cancel();
        later();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace zd::controller
