#pragma once

// The presenter's save panels as Qt's own file dialog: one at a time, in save mode, in the
// documents folder (else the home folder) with the proposed name, modal to the window that has
// the focus. The chosen file is the answer; a cancelled dialog answers with none, so nothing is
// written. The model writes the file itself. Its file list speaks the program's language
// throughout, with columns as wide as their texts.

#include <QObject>
#include <QPointer>

class QFileDialog;

namespace zd::controller {

class QmlPresenter;

class SavePanelDialog : public QObject {
    Q_OBJECT

public:
    explicit SavePanelDialog(QmlPresenter& presenter, QObject* parent = nullptr);
    ~SavePanelDialog() override;

private:
    void showNext();

    QPointer<QmlPresenter> presenter_;
    QPointer<QFileDialog> dialog_;
};

}  // namespace zd::controller
