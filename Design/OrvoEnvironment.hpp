#pragma once

// The environment every design view reads: colour scheme, reduce motion and text size. One object
// for the whole process; the application sets it from the system, each test sets it directly.

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace zd {

class OrvoEnvironment : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(ColorScheme colorScheme READ colorScheme WRITE setColorScheme NOTIFY colorSchemeChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(TextSize textSize READ textSize WRITE setTextSize NOTIFY textSizeChanged)
    Q_PROPERTY(bool accessibilityTextSize READ accessibilityTextSize NOTIFY textSizeChanged)

public:
    enum ColorScheme { Light, Dark };
    Q_ENUM(ColorScheme)

    // The system's text sizes, smallest first; the last five are the accessibility sizes.
    enum TextSize {
        XSmall,
        Small,
        Medium,
        Large,
        XLarge,
        XXLarge,
        XXXLarge,
        Accessibility1,
        Accessibility2,
        Accessibility3,
        Accessibility4,
        Accessibility5,
    };
    Q_ENUM(TextSize)

    static OrvoEnvironment& instance();
    static OrvoEnvironment* create(QQmlEngine*, QJSEngine*);

    ColorScheme colorScheme() const { return colorScheme_; }
    void setColorScheme(ColorScheme scheme);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool on);
    TextSize textSize() const { return textSize_; }
    void setTextSize(TextSize size);
    bool accessibilityTextSize() const { return isAccessibilitySize(textSize_); }

    static bool isAccessibilitySize(TextSize size) { return size >= Accessibility1; }

    // Back to light, no reduce motion, the default text size.
    Q_INVOKABLE void reset();

Q_SIGNALS:
    void colorSchemeChanged();
    void reduceMotionChanged();
    void textSizeChanged();

private:
    OrvoEnvironment() = default;

    ColorScheme colorScheme_ = Light;
    bool reduceMotion_ = false;
    TextSize textSize_ = Large;
};

}  // namespace zd
