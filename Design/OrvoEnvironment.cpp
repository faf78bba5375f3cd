/*
 * Keeps the display settings in one object that C++ reaches through instance() and QML through
 * create(), so a change made on either side reaches both. Setters signal only real changes.
 */
#include "Design/OrvoEnvironment.hpp"

#include <QQmlEngine>

#include "Design/Assign.hpp"

namespace zd {

OrvoEnvironment& OrvoEnvironment::instance() {
    static OrvoEnvironment* environment = new OrvoEnvironment;  // lives as long as the process
    return *environment;
}

OrvoEnvironment* OrvoEnvironment::create(QQmlEngine*, QJSEngine*) {
    auto* environment = &instance();
    // Otherwise the QML engine would own the object and delete it on shutdown, leaving instance()
    // with a dangling pointer.
    QJSEngine::setObjectOwnership(environment, QJSEngine::CppOwnership);
    return environment;
}

void OrvoEnvironment::setColorScheme(ColorScheme scheme) {
    if (assignChanged(colorScheme_, scheme)) Q_EMIT colorSchemeChanged();
}

void OrvoEnvironment::setReduceMotion(bool on) {
    if (assignChanged(reduceMotion_, on)) Q_EMIT reduceMotionChanged();
}

void OrvoEnvironment::setTextSize(TextSize size) {
    if (assignChanged(textSize_, size)) Q_EMIT textSizeChanged();
}

// Going through the setters notifies listeners of just the values that differ.
void OrvoEnvironment::reset() {
    setColorScheme(Light);
    setReduceMotion(false);
    setTextSize(Large);
}

}  // namespace zd
