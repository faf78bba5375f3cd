/*
 * Maps the three shell colours to their names and inks, and answers the palette and system colours
 * for a scheme. The shell colours read all their data from one table indexed by case, and lookup
 * by raw value walks the same table, so the two directions agree. The QML classes are thin faces
 * over these functions and turn optional results into QVariant.
 */
#include "Design/OrvoShellColor.hpp"

namespace zd {

// Defined outside the class because a class is incomplete within its own body and cannot hold
// initialised constants of its own type there.
const OrvoShellColor OrvoShellColor::blue{OrvoShellColor::Blue};
const OrvoShellColor OrvoShellColor::green{OrvoShellColor::Green};
const OrvoShellColor OrvoShellColor::orange{OrvoShellColor::Orange};

namespace {

struct ShellRow {
    const char16_t* raw;
    const char16_t* title;
    std::uint32_t ink;
    std::uint32_t lightInk;
};

// Rows stand in the order of Case, since row uses the case as the index. A new case needs its row
// at the same position and an entry in allCases, or fromRawValue will not find it.
constexpr ShellRow rows[] = {
    {u"blue", u"海盐蓝", 0x397FBB, 0xA9D5F0},
    {u"green", u"青苹果", 0x548367, 0xB6D7BE},
    {u"orange", u"蜜橘", 0xC78148, 0xF2CAA6},
};

// There is no range check: c must be one of the declared cases.
const ShellRow& row(OrvoShellColor::Case c) { return rows[int(c)]; }

bool isDark(int scheme) { return scheme == OrvoEnvironment::Dark; }

// A raw value converts to its shell colour wherever Qt converts values (fixtures, settings);
// a string that is no raw value gives blue.
const bool rawValueConverts = QMetaType::registerConverter<QString, OrvoShellColor>(
    [](const QString& raw) { return OrvoShellColor::fromRawValue(raw).value_or(OrvoShellColor::blue); });

}  // namespace

QColor colorFromRgb(std::uint32_t rgb, qreal alpha) {
    // Each channel is shifted down and masked to eight bits: 0x397FBB gives 57, 127 and 187. Bits
    // above the lowest 24 are ignored.
    return QColor::fromRgbF(float((rgb >> 16) & 0xFF) / 255.0f, float((rgb >> 8) & 0xFF) / 255.0f,
                            float(rgb & 0xFF) / 255.0f, float(alpha));
}

std::optional<OrvoShellColor> OrvoShellColor::fromRawValue(QStringView raw) {
    for (Case c : allCases) {
        if (raw == QStringView(row(c).raw)) return OrvoShellColor(c);
    }
    return std::nullopt;
}

QString OrvoShellColor::rawValue() const { return QString::fromUtf16(row(case_).raw); }
QString OrvoShellColor::title() const { return QString::fromUtf16(row(case_).title); }
std::uint32_t OrvoShellColor::ink() const { return row(case_).ink; }
std::uint32_t OrvoShellColor::lightInk() const { return row(case_).lightInk; }
QColor OrvoShellColor::color() const { return colorFromRgb(ink()); }

QVariantList OrvoShellColorCases::allCases() const {
    QVariantList cases;
    // The array holds plain enum values; wrapping each in OrvoShellColor lets QML read its
    // properties, such as title and color.
    for (auto c : OrvoShellColor::allCases) cases.append(QVariant::fromValue(OrvoShellColor(c)));
    return cases;
}

QVariant OrvoShellColorCases::fromRawValue(const QString& raw) const {
    auto color = OrvoShellColor::fromRawValue(raw);
    return color ? QVariant::fromValue(*color) : QVariant();
}

static QColor rgb255(int r, int g, int b, float alpha = 1.0f) {
    return QColor::fromRgbF(float(r) / 255.0f, float(g) / 255.0f, float(b) / 255.0f, alpha);
}

QColor OrvoSoftPalette::background(int scheme) {
    return isDark(scheme) ? rgb255(29, 37, 41) : rgb255(247, 246, 242);
}

QColor OrvoSoftPalette::surface(int scheme) {
    return isDark(scheme) ? rgb255(49, 60, 65) : QColor::fromRgbF(1.0f, 254.0f / 255.0f, 250.0f / 255.0f);
}

QColor OrvoSoftPalette::ink(int scheme) {
    return isDark(scheme) ? QColor::fromRgbF(0.89f, 0.94f, 0.95f) : QColor::fromRgbF(0.15f, 0.24f, 0.28f);
}

const QColor& OrvoSoftPalette::blue() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QColor blue = rgb255(57, 127, 187);
    return blue;
}

QColor OrvoSystemColors::orange(int scheme) { return isDark(scheme) ? rgb255(255, 159, 10) : rgb255(255, 149, 0); }

QColor OrvoSystemColors::gray() { return rgb255(142, 142, 147); }

QColor OrvoSystemColors::secondary(int scheme) {
    // Both schemes use alpha 0.6, so what lies behind shows through.
    return isDark(scheme) ? rgb255(235, 235, 245, 0.6f) : rgb255(60, 60, 67, 0.6f);
}

QColor OrvoSystemColors::primary(int scheme) { return isDark(scheme) ? QColor(Qt::white) : QColor(Qt::black); }

QColor OrvoSystemColors::green(int scheme) { return isDark(scheme) ? rgb255(48, 209, 88) : rgb255(52, 199, 89); }

QColor OrvoSystemColors::red(int scheme) { return isDark(scheme) ? rgb255(255, 69, 58) : rgb255(255, 59, 48); }

QColor OrvoSystemColorFunctions::withOpacity(const QColor& color, qreal opacity) const {
    // Scales the alpha already there instead of replacing it: a secondary colour at 0.6 with
    // opacity 0.5 becomes 0.3.
    QColor result = color;
    result.setAlphaF(float(color.alphaF() * opacity));
    return result;
}

}  // namespace zd
