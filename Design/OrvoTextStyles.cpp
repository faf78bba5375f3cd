#include "Design/OrvoTextStyles.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>

namespace zd {

namespace {

// Sizes at the default text size.
constexpr int baseSizes[] = {34, 28, 22, 20, 17, 17, 16, 15, 13, 12, 11};
// Body text at each text size; the other styles scale with it.
constexpr int bodySizes[] = {14, 15, 16, 17, 19, 21, 23, 28, 33, 40, 47, 53};
constexpr int smallestSize = 11;

template <typename E>
E clampEnum(int value, E last) {
    return E(std::clamp(value, 0, int(last)));
}

}  // namespace

int OrvoTextStyles::pointSize(Style style, OrvoEnvironment::TextSize size) {
    const int base = baseSizes[std::clamp(int(style), 0, int(Caption2))];
    const int body = bodySizes[std::clamp(int(size), 0, int(OrvoEnvironment::Accessibility5))];
    if (body == bodySizes[OrvoEnvironment::Large]) return base;
    return std::max(smallestSize, int(std::lround(double(base) * body / bodySizes[OrvoEnvironment::Large])));
}

QStringList OrvoTextStyles::families() { return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei")}; }

QFont OrvoTextStyles::font(Style style, int weight, OrvoEnvironment::TextSize size) {
    QFont font;
    font.setFamilies(families());
    font.setPixelSize(pointSize(style, size));
    font.setWeight(QFont::Weight(std::clamp(weight, 1, 1000)));
    return font;
}

void OrvoTextStyles::installApplicationFont() {
    QFont font = QGuiApplication::font();
    font.setFamilies(families());
    font.setPixelSize(pointSize(Body, OrvoEnvironment::Large));
    QGuiApplication::setFont(font);
}

int OrvoTextStyles::size(int style, int textSize) const {
    return pointSize(clampEnum(style, Caption2), clampEnum(textSize, OrvoEnvironment::Accessibility5));
}

QFont OrvoTextStyles::font(int style, int weight, int textSize) const {
    return font(clampEnum(style, Caption2), weight, clampEnum(textSize, OrvoEnvironment::Accessibility5));
}

}  // namespace zd
