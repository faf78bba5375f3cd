#include "Design/OrvoTextStyles.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>

namespace zd {

namespace {

// The desktop's text styles at the default text size, in the unit of the views' geometry (a point
// is a logical pixel): large title, title 1 to 3, headline, body, callout, subheadline, footnote,
// caption 1 and 2.
constexpr int baseSizes[] = {26, 22, 17, 15, 13, 13, 12, 11, 10, 10, 10};
// The headline is the one style that is bold of its own.
constexpr int baseWeights[] = {QFont::Normal, QFont::Normal, QFont::Normal, QFont::Normal, QFont::Bold, QFont::Normal,
                               QFont::Normal, QFont::Normal, QFont::Normal, QFont::Normal, QFont::Normal};
// How much larger or smaller each text size sets the body than the default one; the other styles
// scale with it.
constexpr int bodySizes[] = {14, 15, 16, 17, 19, 21, 23, 28, 33, 40, 47, 53};
constexpr int smallestSize = 9;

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

int OrvoTextStyles::styleWeight(Style style) { return baseWeights[std::clamp(int(style), 0, int(Caption2))]; }

QStringList OrvoTextStyles::families() { return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei")}; }

QFont OrvoTextStyles::font(Style style, int weight, OrvoEnvironment::TextSize size) {
    QFont font;
    font.setFamilies(families());
    font.setPixelSize(pointSize(style, size));
    font.setWeight(QFont::Weight(weight <= 0 ? styleWeight(style) : std::clamp(weight, 1, 1000)));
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

int OrvoTextStyles::weight(int style) const { return styleWeight(clampEnum(style, Caption2)); }

QFont OrvoTextStyles::font(int style, int weight, int textSize) const {
    return font(clampEnum(style, Caption2), weight, clampEnum(textSize, OrvoEnvironment::Accessibility5));
}

}  // namespace zd
