/*
 * Renders QML views to images under a simulated clock, and checks which characters the text font
 * can draw. A run of snapshotMain turns its arguments or a batch file into requests, and
 * renderSnapshot gives each one a fresh engine and window, lets the view settle in simulated time
 * and grabs it. The clock, OrvoEnvironment, the engine hooks and the failure count are shared by
 * the whole process, so requests run one after another. Call defaultToOffscreen before the
 * application object exists, and prepareApplication after it but before any view is loaded.
 */
#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTextLayout>

#include <cstdio>
#include <map>
#include <memory>

#include "Design/OrvoEnvironment.hpp"
#include "Design/OrvoShellColor.hpp"
#include "Design/OrvoTextStyles.hpp"

namespace zd::ui {

// Replaces the wall clock for Qt's animations: time moves only when step() is called, so a given
// amount of advancing yields the same animation state however slow the machine is.
class TestClock::Driver : public QAnimationDriver {
public:
    // Time since the driver last started, as the animation timer expects of it.
    qint64 elapsed() const override { return time - startedAt; }
    void step(qint64 ms) {
        // The time must grow before advance(), since the animations read elapsed() from within
        // that call.
        time += ms;
        advance();
    }
    // Total simulated milliseconds. It keeps growing when the driver stops and starts again.
    qint64 time = 0;

protected:
    // Qt may start the driver many times, and elapsed() has to begin at zero each time. Started at
    // time 480 and stepped by 16, it reports 16, not 496. The mark is set before the base class
    // runs so that nothing sees the old offset.
    void start() override {
        startedAt = time;
        QAnimationDriver::start();
    }

private:
    qint64 startedAt = 0;
};

TestClock::TestClock() : driver_(new Driver) { driver_->install(); }

TestClock& TestClock::instance() {
    static TestClock* clock = new TestClock;  // drives animations for the life of the process
    return *clock;
}

qint64 TestClock::elapsed() const { return driver_->time; }

// Plays the given time in frames of at most 16 ms, handling events after each: 40 becomes 16, 16
// and 8. Zero or less plays no frame but still processes events and emits advanced(), once per
// call rather than once per frame.
void TestClock::advance(int ms) {
    // Animations started since the last frame register on the next turns of the event queue.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    for (int left = ms; left > 0; left -= 16) {
        driver_->step(std::min(left, 16));
        QCoreApplication::processEvents();
    }
    // processEvents() does not carry out deleteLater() when no event loop is running, so deferred
    // deletions are delivered here. Otherwise objects the view has dropped would linger.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Q_EMIT advanced();
}

namespace {

// Appends the element and then its descendants, depth first. The list is flat, and "depth" is what
// lets a reader rebuild the tree. An invisible element drops its whole subtree.
void collect(QAccessibleInterface* iface, int depth, QVariantList& out) {
    if (!iface || !iface->isValid() || iface->state().invisible) return;
    out.append(QVariantMap{{"role", int(iface->role())},
                           {"name", iface->text(QAccessible::Name)},
                           {"description", iface->text(QAccessible::Description)},
                           {"depth", depth}});
    for (int i = 0; i < iface->childCount(); ++i) collect(iface->child(i), depth + 1, out);
}

// Passes through items without an accessible interface until it meets one that has it, then hands
// over to collect() and stops. Going on into the child items as well would list the same elements
// twice. Each topmost element starts again at depth 0, so the result can hold several roots.
void findTopmost(QQuickItem* item, QVariantList& out) {
    if (auto* iface = QAccessible::queryAccessibleInterface(item)) {
        collect(iface, 0, out);
        return;
    }
    for (QQuickItem* child : item->childItems()) findTopmost(child, out);
}

// A local static is built on first use, so a hook may be added from a static initialiser in
// another source file whatever the initialisation order.
std::vector<EngineHook>& hooks() {
    static std::vector<EngineHook> all;
    return all;
}

}  // namespace

QVariantList AccessibilityProbe::elements(QQuickItem* item) const {
    QVariantList out;
    if (item) findTopmost(item, out);
    return out;
}

// Hooks run in the order they were added, and only for engines prepared afterwards.
void addEngineHook(EngineHook hook) { hooks().push_back(std::move(hook)); }

// Qt reads the platform when the application object is constructed, so this has to come first. A
// value already set in the environment wins, which allows running on a real display.
void defaultToOffscreen() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
}

void prepareApplication() {
    OrvoTextStyles::installApplicationFont();
    QAccessible::setActive(true);
    OrvoEnvironment::instance().reset();
    // Called for its side effect: the first call installs the animation driver. Without it,
    // animations would follow the wall clock until something else asked for the clock.
    TestClock::instance();
}

void prepareEngine(QQmlEngine& engine, const QJsonObject& fixture) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // QML type registration is global to the process while engines come and go, so it is done
    // once, by the first engine.
    static const bool registered = [] {
        qmlRegisterSingletonType<TestClock>("Zendrift.Testing", 1, 0, "TestClock", [](QQmlEngine*, QJSEngine*) {
            // Every engine gets the same clock. Without C++ ownership the first engine to be
            // destroyed could delete it under the others. The probe below has no state to share,
            // so each engine gets and owns a new one.
            QJSEngine::setObjectOwnership(&TestClock::instance(), QJSEngine::CppOwnership);
            return &TestClock::instance();
        });
        qmlRegisterSingletonType<AccessibilityProbe>("Zendrift.Testing", 1, 0, "AccessibilityProbe",
                                                     [](QQmlEngine*, QJSEngine*) { return new AccessibilityProbe; });
        return true;
    }();
    (void)registered;
    for (const auto& hook : hooks()) hook(engine, fixture);
}

// Returns a null image on failure, with the reason in *error, which must not be null. Needs
// prepareApplication() to have run.
QImage renderSnapshot(const SnapshotRequest& request, QString* error) {
    auto& environment = OrvoEnvironment::instance();
    // Starts from the defaults so that nothing set for the previous snapshot carries over. A
    // negative text size keeps the default one.
    environment.reset();
    environment.setColorScheme(request.dark ? OrvoEnvironment::Dark : OrvoEnvironment::Light);
    environment.setReduceMotion(request.reduceMotion);
    if (request.textSize >= 0) environment.setTextSize(OrvoEnvironment::TextSize(request.textSize));

    QQmlEngine engine;
    prepareEngine(engine, request.fixture);
    QQmlComponent component(&engine);
    if (!request.component.isEmpty()) {
        // "Some.Module/Card" becomes a document that imports Some.Module and holds "Card {}". The
        // URL only names that document; no file is written there.
        const auto slash = request.component.lastIndexOf('/');
        const QString module = request.component.left(slash);
        const QString type = request.component.mid(slash + 1);
        component.setData(QStringLiteral("import QtQuick\nimport %1\n%2 {}\n").arg(module, type).toUtf8(),
                          QUrl::fromLocalFile(QDir::temp().filePath(type + QStringLiteral(".qml"))));
    } else {
        component.loadUrl(request.qml);
    }
    if (component.isError()) {
        *error = component.errorString();
        return {};
    }
    // Creation is split in two so that the request's properties are in place before bindings are
    // first evaluated and Component.onCompleted runs. A view may therefore rely on them from the
    // start.
    std::unique_ptr<QObject> object(component.beginCreate(engine.rootContext()));
    auto* item = qobject_cast<QQuickItem*>(object.get());
    if (!item) {
        *error = QStringLiteral("the view is no item");
        return {};
    }
    for (auto it = request.properties.begin(); it != request.properties.end(); ++it) {
        QQmlProperty property(item, it.key(), &engine);
        if (!property.isValid() || !property.write(it.value().toVariant())) {
            *error = QStringLiteral("cannot set property %1").arg(it.key());
            return {};
        }
    }
    component.completeCreate();

    QQuickWindow window;
    window.setColor(OrvoSoftPalette::background(environment.colorScheme()));
    item->setParentItem(window.contentItem());
    auto place = [&] {
        // Without a size the view keeps its own: its implicit size, or what its file sets. A size
        // of 0 in one direction leaves that direction to the view.
        if (request.size.width() > 0) item->setWidth(request.size.width());
        if (request.size.height() > 0) item->setHeight(request.size.height());
        const QSizeF size = item->size();
        item->setPosition(QPointF(request.margin, request.margin));
        // Rounds up so that a fractional size is not cut off: a width of 100.5 with a margin of 24
        // gives 101 + 48 = 149.
        window.resize(int(std::ceil(size.width())) + 2 * request.margin,
                      int(std::ceil(size.height())) + 2 * request.margin);
    };
    place();
    window.show();
    TestClock::instance().advance(request.settleMs);
    // The view's own size may have changed while it settled, so the window is fitted again. The
    // extra frame lets the new layout take effect before the grab.
    place();
    TestClock::instance().advance(16);
    QImage image = window.grabWindow();
    // Takes the view out of the window and destroys it while the engine and the window still
    // exist.
    item->setParentItem(nullptr);
    object.reset();
    if (image.isNull()) *error = QStringLiteral("the window rendered nothing");
    return image;
}

namespace {

// Counts both logged warnings and snapshots that failed. Anything above zero makes the exit code
// 1, even when every image was written.
int failures = 0;

void countQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    // A warning from QML or from our own code (both name their file; Qt's own do not) means the
    // view does not load or run cleanly.
    if (type != QtDebugMsg && type != QtInfoMsg && context.file) ++failures;
}

// Gives -1 for an unknown key, which renderSnapshot() takes as no text size requested.
int enumValue(const char* enumName, const QString& key) {
    const QMetaObject& meta = OrvoEnvironment::staticMetaObject;
    const QMetaEnum e = meta.enumerator(meta.indexOfEnumerator(enumName));
    bool ok = false;
    const int value = e.keyToValue(key.toUtf8().constData(), &ok);
    return ok ? value : -1;
}

// Accepts [640, 480] or "640x480". Anything else, a missing value included, gives an invalid size
// of -1 by -1, which leaves both directions to the view. "640x0" fixes the width only.
QSize parseSize(const QJsonValue& value) {
    if (value.isArray()) return QSize(value[0].toInt(), value[1].toInt());
    const QStringList parts = value.toString().split('x');
    return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
}

// Makes one request per colour scheme: "card" yields "card-light" and "card-dark" unless "schemes"
// says otherwise. Any scheme name but "dark" renders light, and an empty array yields no request.
// A relative "qml" path is resolved against base.
std::vector<SnapshotRequest> requestsFrom(const QJsonObject& entry, const QDir& base) {
    SnapshotRequest request;
    request.name = entry.value("name").toString();
    if (entry.contains("qml")) request.qml = QUrl::fromLocalFile(base.absoluteFilePath(entry.value("qml").toString()));
    request.component = entry.value("component").toString();
    request.size = parseSize(entry.value("size"));
    request.margin = entry.value("margin").toInt(24);
    request.reduceMotion = entry.value("reduceMotion").toBool();
    if (entry.contains("textSize")) request.textSize = enumValue("TextSize", entry.value("textSize").toString());
    request.properties = entry.value("properties").toObject();
    request.fixture = entry.value("fixture").toObject();
    request.settleMs = entry.value("settleMs").toInt(2000);
    QStringList schemes;
    for (const auto& s : entry.value("schemes").toArray({"light", "dark"})) schemes.append(s.toString());
    std::vector<SnapshotRequest> out;
    for (const QString& scheme : schemes) {
        SnapshotRequest r = request;
        r.dark = scheme == "dark";
        r.name = request.name + "-" + scheme;
        out.push_back(r);
    }
    return out;
}

int usage() {
    std::fprintf(stderr,
                 "usage: ui-snapshot --batch FILE.json --out-dir DIR\n"
                 "       ui-snapshot (--qml FILE | --component Module.Uri/Type) [--scheme light|dark]\n"
                 "                   [--size WxH] [--properties JSON] [--fixture JSON] [--reduce-motion]\n"
                 "                   [--text-size NAME] [--settle MS] --out FILE.png\n");
    return 2;
}

}  // namespace

int snapshotMain(int argc, char** argv) {
    defaultToOffscreen();
    QGuiApplication app(argc, argv);
    prepareApplication();
    // Installed after the preparation, so messages logged before this point do not affect the exit
    // code.
    qInstallMessageHandler(countQmlWarnings);

    const QStringList args = app.arguments().mid(1);
    // The argument after the option, or an empty string when the option is absent or last.
    auto valueOf = [&](const QString& option) -> QString {
        const auto i = args.indexOf(option);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };
    std::vector<SnapshotRequest> requests;
    QString outDir;
    QString outFile;
    if (args.contains("--batch")) {
        QFile file(valueOf("--batch"));
        outDir = valueOf("--out-dir");
        if (outDir.isEmpty() || !file.open(QIODevice::ReadOnly)) return usage();
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        // Paths in a batch file are relative to that file, not to the working directory.
        const QDir base = QFileInfo(file.fileName()).absoluteDir();
        for (const auto& entry : doc.object().value("snapshots").toArray()) {
            for (auto& r : requestsFrom(entry.toObject(), base)) requests.push_back(r);
        }
    } else {
        // Builds the same JSON entry a batch would hold, so both modes share the defaults and
        // parsing of requestsFrom(). Exactly one scheme is set, because there is only one output
        // file.
        QJsonObject entry{{"name", "snapshot"}};
        if (args.contains("--qml")) entry["qml"] = QFileInfo(valueOf("--qml")).absoluteFilePath();
        if (args.contains("--component")) entry["component"] = valueOf("--component");
        if (args.contains("--size")) entry["size"] = valueOf("--size");
        if (args.contains("--reduce-motion")) entry["reduceMotion"] = true;
        if (args.contains("--text-size")) entry["textSize"] = valueOf("--text-size");
        if (args.contains("--settle")) entry["settleMs"] = valueOf("--settle").toInt();
        entry["schemes"] = QJsonArray{valueOf("--scheme").isEmpty() ? "light" : valueOf("--scheme")};
        for (const char* key : {"properties", "fixture"}) {
            const QString text = valueOf(QStringLiteral("--%1").arg(key));
            if (text.isEmpty()) continue;
            QFile file(text);
            // The value is a file's path if it can be opened as one, and otherwise the JSON text
            // itself.
            const QByteArray json = file.open(QIODevice::ReadOnly) ? file.readAll() : text.toUtf8();
            entry[key] = QJsonDocument::fromJson(json).object();
        }
        outFile = valueOf("--out");
        if (outFile.isEmpty() || (!entry.contains("qml") && !entry.contains("component"))) return usage();
        requests = requestsFrom(entry, QDir::current());
    }
    if (requests.empty()) return usage();
    if (!outDir.isEmpty()) QDir().mkpath(outDir);

    for (const auto& request : requests) {
        QString error;
        const QImage image = renderSnapshot(request, &error);
        // In a batch the request's name becomes the file name, so two entries with the same name
        // and scheme would write to the same file.
        const QString path = outFile.isEmpty() ? QDir(outDir).filePath(request.name + ".png") : outFile;
        if (image.isNull() || !image.save(path)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(request.name), qPrintable(error.isEmpty() ? "not saved" : error));
            ++failures;
            continue;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return failures == 0 ? 0 : 1;
}

// Returns the characters that lack a glyph in at least one of the four weights, repeated as often
// as they occur in the text. Going by UCS-4 keeps characters beyond the 16-bit range whole.
// Results are cached for the process, so the application font must be installed before the first
// call.
QString missingGlyphs(const QString& text) {
    static std::map<std::pair<char32_t, int>, bool> drawn;
    QString missing;
    for (char32_t c : text.toUcs4()) {
        if (QChar::isSpace(c) || QChar::category(c) == QChar::Other_Control) continue;
        for (int weight : {QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold}) {
            auto [it, fresh] = drawn.try_emplace({c, weight}, false);
            if (fresh) {
                QTextLayout layout(QString::fromUcs4(&c, 1),
                                   OrvoTextStyles::font(OrvoTextStyles::Body, weight, OrvoEnvironment::Large));
                layout.beginLayout();
                layout.createLine();
                layout.endLayout();
                const auto runs = layout.glyphRuns();
                bool ok = !runs.isEmpty();
                for (const QGlyphRun& run : runs) {
                    // Glyph index 0 is the font's "missing glyph" box, so a run containing it does
                    // not count as drawn.
                    if (run.glyphIndexes().isEmpty() || run.glyphIndexes().contains(0)) ok = false;
                }
                it->second = ok;
            }
            if (!it->second) {
                missing += QString::fromUcs4(&c, 1);
                break;
            }
        }
    }
    return missing;
}

QStringList textsInSources(const QStringList& paths) {
    // Matches a double-quoted literal within one line. A backslash is consumed together with the
    // character after it, so an escaped quote does not end the literal.
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    static const QRegularExpression escape(QStringLiteral(R"(\\(.))"));
    QStringList files;
    for (const QString& path : paths) {
        if (QFileInfo(path).isDir()) {
            QDirIterator it(path, {"*.qml", "*.js", "*.cpp", "*.hpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) files.append(it.next());
        } else {
            files.append(path);
        }
    }
    // Directory iteration has no fixed order; sorting keeps the order of the texts the same from
    // run to run.
    files.sort();
    QStringList texts;
    for (const QString& name : files) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString source = QString::fromUtf8(file.readAll());
        for (auto it = literal.globalMatch(source); it.hasNext();) {
            QString text = it.next().captured(1);
            bool wide = false;
            // Looks at the source as written: a character spelled as a numeric escape is plain
            // ASCII here and does not make the literal count.
            for (QChar c : text) wide = wide || c.unicode() > 0x7F;
            if (!wide) continue;
            // Drops the backslash and keeps the character after it. A newline escape thus leaves a
            // letter n, which is enough for a glyph check but is not the text the program would
            // show.
            text.replace(escape, QStringLiteral("\\1"));
            if (!texts.contains(text)) texts.append(text);
        }
    }
    return texts;
}

}  // namespace zd::ui
