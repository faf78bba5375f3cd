/*
 * Escapes plain text for display: "R&D" becomes "R&&D" for a menu, and a tool tip gets HTML.
 */
#include "Design/OrvoPlainText.hpp"

#include <QTextDocument>

namespace zd {

QString OrvoPlainText::menu(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return out;
}

QString OrvoPlainText::tooltip(const QString& text) { return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal); }

}  // namespace zd
