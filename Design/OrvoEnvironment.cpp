#include "Design/OrvoEnvironment.hpp"

#include <QQmlEngine>

namespace zd {

OrvoEnvironment& OrvoEnvironment::instance() {
    static OrvoEnvironment* environment = new OrvoEnvironment;  // lives as long as the process
    return *environment;
}

OrvoEnvironment* OrvoEnvironment::create(QQmlEngine*, QJSEngine*) {
    auto* environment = &instance();
    QJSEngine::setObjectOwnership(environment, QJSEngine::CppOwnership);
    return environment;
}

void OrvoEnvironment::setColorScheme(ColorScheme scheme) {
    if (scheme == colorScheme_) return;
    colorScheme_ = scheme;
    emit colorSchemeChanged();
}

void OrvoEnvironment::setReduceMotion(bool on) {
    if (on == reduceMotion_) return;
    reduceMotion_ = on;
    emit reduceMotionChanged();
}

void OrvoEnvironment::setTextSize(TextSize size) {
    if (size == textSize_) return;
    textSize_ = size;
    emit textSizeChanged();
}

void OrvoEnvironment::reset() {
    setColorScheme(Light);
    setReduceMotion(false);
    setTextSize(Large);
}

}  // namespace zd
