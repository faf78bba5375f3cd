// Proves that every text with characters beyond ASCII draws with real glyphs in the design's
// fonts: the string literals of the sources named by --scan, plus each --text and each line of
// each --texts file.
#include <QFile>
#include <QGuiApplication>

#include <cstdio>

#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"

int main(int argc, char** argv) {
    zd::ui::defaultToOffscreen();
    QGuiApplication app(argc, argv);
    zd::ui::prepareApplication();
    QStringList scan;
    QStringList texts;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--scan") {
            scan.append(args[i + 1]);
        } else if (args[i] == "--text") {
            texts.append(args[i + 1]);
        } else if (args[i] == "--texts") {
            QFile file(args[i + 1]);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(args[i + 1]));
                return 2;
            }
            for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) texts.append(line);
        } else {
            std::fprintf(stderr, "usage: zd_glyph_coverage [--scan PATH] [--text TEXT] [--texts FILE] ...\n");
            return 2;
        }
    }
    texts += zd::ui::textsInSources(scan);
    if (texts.isEmpty()) {
        std::fprintf(stderr, "no texts found: nothing proven\n");
        return 1;
    }
    int failed = 0;
    for (const QString& text : texts) {
        const QString missing = zd::ui::missingGlyphs(text);
        if (missing.isEmpty()) continue;
        std::fprintf(stderr, "no glyph for \"%s\" in \"%s\"\n", qPrintable(missing), qPrintable(text));
        ++failed;
    }
    std::printf("%lld texts checked, %d without glyphs\n", static_cast<long long>(texts.size()), failed);
    return failed == 0 ? 0 : 1;
}
