/*
 * Supplies the application's display name and menu icon, taken from the bundle where possible and
 * from built-in values otherwise. The two functions without arguments look up the bundle, pass
 * what they find to the matching From function, and keep the first result for the life of the
 * process.
 */
#include "ZendriftController/App/Qt/OrvoBrand.hpp"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "Platform/Paths.hpp"
#include "Platform/ProcessInfo.hpp"

namespace zd::controller::brand {

namespace {

const char* const brandSymbol = ":/qt/qml/Zendrift/Design/symbols/arrow.triangle.2.circlepath.svg";

QPixmap brandSymbolPixmap(int pixels) {
    QSvgRenderer renderer{QString::fromLatin1(brandSymbol)};
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    // An unreadable symbol gives a fully transparent pixmap of the requested size, not a null one.
    if (!renderer.isValid()) return pixmap;
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

}  // namespace

// Only a missing value falls back; one that is present but empty is used as it is.
QString displayNameFrom(const std::optional<std::string>& bundleValue) {
    return bundleValue ? QString::fromStdString(*bundleValue) : QString::fromLatin1(fallbackDisplayName);
}

QIcon menuIconFrom(const std::optional<std::filesystem::path>& resources) {
    QIcon icon;
    QImage single;
    if (resources) single.load(QString::fromStdString((*resources / "OrvoMenuTemplate.png").string()), "PNG");
    // Null covers both no resources directory and a picture that is missing or does not decode.
    // Past this test, resources is known to be set, which the dereference in the other branch
    // relies on.
    if (single.isNull()) {
        icon.addPixmap(brandSymbolPixmap(menuIconPoints));
        icon.addPixmap(brandSymbolPixmap(menuIconPoints * 2));
    } else {
        // The picture is fitted inside the square without distortion, so one twice as wide as high
        // comes out at full width and half height.
        icon.addPixmap(QPixmap::fromImage(
            single.scaled(menuIconPoints, menuIconPoints, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        // The double-density version only when it decodes; otherwise the one above stands alone.
        QImage twice;
        if (twice.load(QString::fromStdString((*resources / "OrvoMenuTemplate@2x.png").string()), "PNG"))
            icon.addPixmap(QPixmap::fromImage(
                twice.scaled(menuIconPoints * 2, menuIconPoints * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    // Drawn in one colour the tray may tint.
    icon.setIsMask(true);
    return icon;
}

QString displayName() {
    static const QString name = displayNameFrom(zd::bundleInfoString("CFBundleDisplayName"));
    return name;
}

QIcon menuIcon() {
    // Built on the first call, which must come after the GUI application object exists, because
    // pixmaps need it. Files changed later are not picked up.
    static const QIcon icon = [] {
        std::optional<std::filesystem::path> resources;
        // Outside a bundle the path stays empty, and the icon comes from the built-in symbol.
        if (const auto bundle = bundleRoot()) resources = *bundle / "Contents" / "Resources";
        return menuIconFrom(resources);
    }();
    return icon;
}

}  // namespace zd::controller::brand
