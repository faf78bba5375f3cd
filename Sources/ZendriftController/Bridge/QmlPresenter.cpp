/*
 * Turns the presenter's questions into queues that QML answers. A request is appended to its queue
 * and its coroutine waits on a Wakeup; the properties describe the front entry only. The answer
 * functions remove that entry, store the answer in shared state and fire the Wakeup, which lets
 * the coroutine return it. Alerts and save panels queue separately, so one of each can be open.
 */
#include "ZendriftController/Bridge/QmlPresenter.hpp"

#include "ZendriftController/Bridge/SystemSounds.hpp"

namespace zd::controller {

namespace {
QString presenterText(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

QmlPresenter::QmlPresenter(QObject* parent) : QObject(parent), soundPlayer_(playSystemSound) {}

void QmlPresenter::playSound(std::string name) {
    // An empty player is allowed; the signal goes out either way.
    if (soundPlayer_) soundPlayer_(name);
    Q_EMIT soundRequested(QString::fromStdString(name));
}

Awaitable<AlertResponse> QmlPresenter::alert(AlertRequest request) {
    PendingAlert pending;
    pending.request = std::move(request);
    // Copied before the entry moves into the queue: answerAlert removes that entry, and these
    // pointers keep the answer alive for the coroutine.
    auto answered = pending.answered;
    auto response = pending.response;
    alerts_.push_back(std::move(pending));
    // A later alert changes nothing on screen yet; it appears when answerAlert removes the one
    // before it.
    if (alerts_.size() == 1) Q_EMIT alertChanged();
    auto wait = waitFor(answered);
    co_await std::move(wait);
    co_return *response;
}

Awaitable<std::optional<std::filesystem::path>> QmlPresenter::savePanel(SavePanelRequest request) {
    PendingPanel pending;
    pending.request = std::move(request);
    auto answered = pending.answered;
    auto file = pending.file;
    panels_.push_back(std::move(pending));
    if (panels_.size() == 1) Q_EMIT savePanelChanged();
    auto wait = waitFor(answered);
    co_await std::move(wait);
    co_return *file;
}

QString QmlPresenter::message() const { return alerts_.empty() ? QString() : presenterText(alerts_.front().request.message); }
QString QmlPresenter::informative() const {
    return alerts_.empty() ? QString() : presenterText(alerts_.front().request.informative);
}
QStringList QmlPresenter::buttons() const {
    QStringList out;
    if (!alerts_.empty())
        for (const auto& b : alerts_.front().request.buttons) out.append(presenterText(b));
    return out;
}
QVariant QmlPresenter::checkBox() const {
    if (alerts_.empty() || !alerts_.front().request.checkBox) return {};
    return presenterText(*alerts_.front().request.checkBox);
}
QVariant QmlPresenter::textField() const {
    if (alerts_.empty() || !alerts_.front().request.textField) return {};
    return presenterText(*alerts_.front().request.textField);
}
QString QmlPresenter::alertStyle() const {
    if (alerts_.empty()) return QStringLiteral("informational");
    switch (alerts_.front().request.style) {
        case AlertRequest::Style::informational: return QStringLiteral("informational");
        case AlertRequest::Style::warning: return QStringLiteral("warning");
        case AlertRequest::Style::critical: return QStringLiteral("critical");
    }
    return QStringLiteral("informational");
}
// Looked up by its text: if "取消" is the second button, this gives 1.
int QmlPresenter::cancelButton() const { return int(buttons().indexOf(QStringLiteral("取消"))); }
int QmlPresenter::destructiveButton() const {
    return alerts_.empty() ? -1 : alerts_.front().request.destructiveButton.value_or(-1);
}

QString QmlPresenter::savePanelTitle() const { return panels_.empty() ? QString() : presenterText(panels_.front().request.title); }
QString QmlPresenter::savePanelFileName() const {
    return panels_.empty() ? QString() : presenterText(panels_.front().request.fileName);
}

void QmlPresenter::answerAlert(int button, bool checked, const QString& text) {
    if (alerts_.empty()) return;
    // Taken off the queue before the Wakeup fires, so whatever reacts to the answer already finds
    // the next alert in front.
    PendingAlert answered = std::move(alerts_.front());
    alerts_.pop_front();
    const int count = int(answered.request.buttons.size());
    // With two buttons, 0 and 1 pass, while 2 or -5 becomes -1.
    answered.response->button = button >= 0 && button < count ? button : -1;
    // Stays false when the alert had no check box, whatever QML passes.
    answered.response->checked = answered.request.checkBox && checked;
    if (answered.request.textField) answered.response->text = text.toStdString();
    answered.answered->fire();
    Q_EMIT alertChanged();
}

void QmlPresenter::answerSavePanel(const QUrl& file) {
    if (panels_.empty()) return;
    PendingPanel answered = std::move(panels_.front());
    panels_.pop_front();
    // An empty or non-local URL leaves the optional empty, which the waiting caller receives as no
    // file.
    if (file.isLocalFile() && !file.toLocalFile().isEmpty()) *answered.file = std::filesystem::path(file.toLocalFile().toStdString());
    answered.answered->fire();
    Q_EMIT savePanelChanged();
}

}  // namespace zd::controller
