#pragma once

// The one table of text sizes: the point size of each text style at each text size (a point is a
// logical pixel), and the fonts every text of the design is set in.

#include <QFont>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "Design/OrvoEnvironment.hpp"

namespace zd {

class OrvoTextStyles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum Style { LargeTitle, Title, Title2, Title3, Headline, Body, Callout, Subheadline, Footnote, Caption, Caption2 };
    Q_ENUM(Style)

    using QObject::QObject;

    static int pointSize(Style style, OrvoEnvironment::TextSize size);
    // The style's own weight (a QFont weight): bold for the headline, regular for the others.
    static int styleWeight(Style style);
    // The design's font families, first choice first.
    static QStringList families();
    // A weight of 0 or less is the style's own.
    static QFont font(Style style, int weight, OrvoEnvironment::TextSize size);
    // Makes the design's families the application's default font.
    static void installApplicationFont();

    Q_INVOKABLE int size(int style, int textSize) const;
    Q_INVOKABLE int weight(int style) const;
    // weight is a QFont weight (Font.Medium, Font.DemiBold, ...); 0 is the style's own.
    Q_INVOKABLE QFont font(int style, int weight, int textSize) const;
};

}  // namespace zd
