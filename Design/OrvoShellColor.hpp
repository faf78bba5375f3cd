#pragma once

// The accent colour the user picks for the product, and the soft palette of the two colour schemes.
// Callers store a shell colour as its raw value and read it back with fromRawValue.

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <cstdint>
#include <optional>

#include "Design/OrvoEnvironment.hpp"

class QQmlEngine;
class QJSEngine;

namespace zd {

class OrvoShellColor {
    Q_GADGET
    QML_VALUE_TYPE(orvoShellColor)
    Q_PROPERTY(QString rawValue READ rawValue CONSTANT)
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(quint32 ink READ ink CONSTANT)
    Q_PROPERTY(quint32 lightInk READ lightInk CONSTANT)
    Q_PROPERTY(QColor color READ color CONSTANT)

public:
    enum Case { Blue, Green, Orange };
    Q_ENUM(Case)

    constexpr OrvoShellColor() = default;
    constexpr OrvoShellColor(Case c) : case_(c) {}

    static const OrvoShellColor blue;
    static const OrvoShellColor green;
    static const OrvoShellColor orange;

    // In declaration order: blue, green, orange.
    static constexpr std::array<Case, 3> allCases{Blue, Green, Orange};

    // Exactly one of the raw values, case-sensitive and untrimmed; anything else is none.
    static std::optional<OrvoShellColor> fromRawValue(QStringView raw);

    constexpr Case value() const { return case_; }
    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString title() const;
    // 0xRRGGBB: the shell colour itself, for light backgrounds.
    std::uint32_t ink() const;
    // 0xRRGGBB: the light tint the glyph uses in the dark scheme.
    std::uint32_t lightInk() const;
    // The colour of ink, the same in both schemes.
    QColor color() const;

    friend constexpr bool operator==(OrvoShellColor, OrvoShellColor) = default;

private:
    Case case_ = Blue;
};

inline size_t qHash(OrvoShellColor c, size_t seed = 0) noexcept { return ::qHash(int(c.value()), seed); }

// An sRGB colour from 0xRRGGBB and an alpha.
QColor colorFromRgb(std::uint32_t rgb, qreal alpha = 1.0);

// The QML face of the shell colours: OrvoShellColor.green, .allCases, .fromRawValue("green").
class OrvoShellColorCases : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(OrvoShellColor)
    QML_SINGLETON
    Q_PROPERTY(zd::OrvoShellColor blue READ blue CONSTANT)
    Q_PROPERTY(zd::OrvoShellColor green READ green CONSTANT)
    Q_PROPERTY(zd::OrvoShellColor orange READ orange CONSTANT)
    Q_PROPERTY(QVariantList allCases READ allCases CONSTANT)

public:
    using QObject::QObject;
    OrvoShellColor blue() const { return OrvoShellColor::blue; }
    OrvoShellColor green() const { return OrvoShellColor::green; }
    OrvoShellColor orange() const { return OrvoShellColor::orange; }
    QVariantList allCases() const;
    // The shell colour, or undefined for a string that is no raw value.
    Q_INVOKABLE QVariant fromRawValue(const QString& raw) const;
};

// Page background, card surface and ink by colour scheme, plus one fixed blue. A scheme other than
// dark, whatever its value, gets the light colour.
struct OrvoSoftPalette {
    static QColor background(int scheme);
    static QColor surface(int scheme);
    static QColor ink(int scheme);
    static const QColor& blue();
};

// The platform's standard colours the design uses beside the palette.
struct OrvoSystemColors {
    static QColor orange(int scheme);
    static QColor gray();
    // The secondary foreground colour.
    static QColor secondary(int scheme);
    // The primary foreground colour.
    static QColor primary(int scheme);

    // Marks and destructive actions.
    static QColor green(int scheme);
    static QColor red(int scheme);
};

class OrvoSoftPaletteFunctions : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(OrvoSoftPalette)
    QML_SINGLETON
    Q_PROPERTY(QColor blue READ blue CONSTANT)

public:
    using QObject::QObject;
    QColor blue() const { return OrvoSoftPalette::blue(); }
    Q_INVOKABLE QColor background(int scheme) const { return OrvoSoftPalette::background(scheme); }
    Q_INVOKABLE QColor surface(int scheme) const { return OrvoSoftPalette::surface(scheme); }
    Q_INVOKABLE QColor ink(int scheme) const { return OrvoSoftPalette::ink(scheme); }
};

class OrvoSystemColorFunctions : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(OrvoSystemColors)
    QML_SINGLETON
    Q_PROPERTY(QColor gray READ gray CONSTANT)
    Q_PROPERTY(QColor white READ white CONSTANT)

public:
    using QObject::QObject;
    QColor gray() const { return OrvoSystemColors::gray(); }
    QColor white() const { return Qt::white; }
    Q_INVOKABLE QColor orange(int scheme) const { return OrvoSystemColors::orange(scheme); }
    Q_INVOKABLE QColor secondary(int scheme) const { return OrvoSystemColors::secondary(scheme); }
    Q_INVOKABLE QColor primary(int scheme) const { return OrvoSystemColors::primary(scheme); }
    Q_INVOKABLE QColor green(int scheme) const { return OrvoSystemColors::green(scheme); }
    Q_INVOKABLE QColor red(int scheme) const { return OrvoSystemColors::red(scheme); }
    // The colour with its opacity multiplied by opacity.
    Q_INVOKABLE QColor withOpacity(const QColor& color, qreal opacity) const;
};

}  // namespace zd
