#pragma once

// Outside texts (iPad names, registry reasons, errors, notices, the host name) are plain text
// everywhere: these turn one into what a menu or a tool tip of the platform shows literally.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace zd {

class OrvoPlainText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // A menu item's text: '&' would mark a mnemonic, so it is doubled.
    static QString menu(const QString& text);
    // A tool tip's text: tool tips take text that looks like markup for rich text, so it is
    // escaped into rich text that reads as the plain one.
    static QString tooltip(const QString& text);

    Q_INVOKABLE QString menuText(const QString& text) const { return menu(text); }
    Q_INVOKABLE QString tooltipText(const QString& text) const { return tooltip(text); }
};

}  // namespace zd
