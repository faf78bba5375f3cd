#include "ZendriftController/App/Qt/SavePanelDialog.hpp"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QUrl>
#include <QWindow>

#include "ZendriftController/Bridge/QmlPresenter.hpp"

namespace zd::controller {

SavePanelDialog::SavePanelDialog(QmlPresenter& presenter, QObject* parent) : QObject(parent), presenter_(&presenter) {
    connect(&presenter, &QmlPresenter::savePanelChanged, this, &SavePanelDialog::showNext);
    showNext();
}

SavePanelDialog::~SavePanelDialog() {
    delete dialog_;
}

void SavePanelDialog::showNext() {
    if (!presenter_ || dialog_ || !presenter_->savePanelShown()) return;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    const QString title = presenter_->savePanelTitle();
    auto* dialog = new QFileDialog(nullptr, title.isEmpty() ? QStringLiteral("存储") : title, folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // In the program's language; Qt's own dialog has no Chinese texts of its own here.
    dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("位置："));
    dialog->setLabelText(QFileDialog::FileName, QStringLiteral("存储为："));
    dialog->setLabelText(QFileDialog::FileType, QStringLiteral("格式："));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("存储"));
    dialog->setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
    dialog->selectFile(presenter_->savePanelFileName());
    // Modal to the window it was asked from; the model's timers run on meanwhile.
    dialog->winId();
    if (QWindow* owner = QGuiApplication::focusWindow(); owner && dialog->windowHandle()) {
        dialog->windowHandle()->setTransientParent(owner);
        dialog->setWindowModality(Qt::WindowModal);
    }
    dialog_ = dialog;
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        const QStringList chosen = dialog->selectedFiles();
        const QUrl file = result == QDialog::Accepted && !chosen.isEmpty() ? QUrl::fromLocalFile(chosen.front()) : QUrl();
        dialog_ = nullptr;
        // The next panel in line, if any, opens from the answer's change.
        if (presenter_) presenter_->answerSavePanel(file);
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace zd::controller
