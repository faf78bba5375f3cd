#include "ZendriftController/App/Qt/SavePanelDialog.hpp"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHash>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>
#include <QWindow>
#include <QXmlStreamReader>

#include "ZendriftController/Bridge/QmlPresenter.hpp"

namespace zd::controller {

namespace {

// The dialog's sizes and dates in the program's language, not the system's.
const QLocale& savePanelLocale() {
    static const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    return chinese;
}

// The shared MIME database's own Chinese description of the type, else the one Qt has (which Qt
// picks by the system's locale).
QString savePanelTypeDescription(const QMimeType& type) {
    QFile file(QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                      QStringLiteral("mime/") + type.name() + QStringLiteral(".xml")));
    if (file.open(QIODevice::ReadOnly)) {
        QXmlStreamReader xml(&file);
        QString language;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("comment")) continue;
            const auto lang = xml.attributes().value(QLatin1String("xml:lang"));
            if (lang == QLatin1String("zh_CN")) return xml.readElementText();
            if (lang == QLatin1String("zh") && language.isEmpty()) language = xml.readElementText();
        }
        if (!language.isEmpty()) return language;
    }
    return type.comment().isEmpty() ? type.name() : type.comment();
}

// The file list's size, type and date columns in the program's language whatever the system's
// locale: Qt's model writes them in the system's, and names folders with a word its Chinese
// translation lacks.
class SavePanelColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || index.column() == 0) return QIdentityProxyModel::data(index, role);
        const QFileInfo info = files->fileInfo(mapToSource(index));
        switch (index.column()) {
        case 1:
            return info.isDir() ? QString() : savePanelLocale().formattedDataSize(info.size());
        case 2:
            if (info.isRoot()) return QStringLiteral("驱动器");
            return info.isDir() ? QStringLiteral("文件夹") : typeOf(info);
        case 3:
            return savePanelLocale().toString(info.lastModified(), QLocale::ShortFormat);
        default:
            return QIdentityProxyModel::data(index, role);
        }
    }

private:
    // A type is looked up once a file, its description once a type.
    QString typeOf(const QFileInfo& info) const {
        const QString path = info.absoluteFilePath();
        if (const auto known = types_.constFind(path); known != types_.constEnd()) return *known;
        const QMimeType type = mimes_.mimeTypeForFile(info);
        auto described = descriptions_.constFind(type.name());
        if (described == descriptions_.constEnd())
            described = descriptions_.insert(type.name(), savePanelTypeDescription(type));
        return *types_.insert(path, *described);
    }

    QMimeDatabase mimes_;
    mutable QHash<QString, QString> types_;
    mutable QHash<QString, QString> descriptions_;
};

}  // namespace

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
    // Qt's own dialog, whose texts and columns are set below, not a desktop's.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setProxyModel(new SavePanelColumns(dialog));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // In the program's language; Qt's own dialog has no Chinese texts of its own here.
    dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("位置："));
    dialog->setLabelText(QFileDialog::FileName, QStringLiteral("存储为："));
    dialog->setLabelText(QFileDialog::FileType, QStringLiteral("格式："));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("存储"));
    dialog->setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
    dialog->selectFile(presenter_->savePanelFileName());
    // The size, type and date as wide as their texts, the name taking the rest: Qt sizes them for
    // short Latin texts.
    if (auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = list->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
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
