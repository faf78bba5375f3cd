#pragma once

// The UI test harness every view test shares: a manual animation clock, an accessibility probe,
// the engine and application set-up of Quick Test suites and of the snapshot tool, offscreen
// rendering of a view to an image, and the glyph check behind the glyph-coverage test.

#include <QAnimationDriver>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <vector>

class QQmlEngine;
class QQuickItem;

namespace zd::ui {

// Drives every animation of the process by hand: time moves only when a test advances it, in
// frames of 16 ms, so animation rules are checked without waiting.
class TestClock : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 elapsed READ elapsed NOTIFY advanced)

public:
    static TestClock& instance();

    qint64 elapsed() const;
    // Lets pending animation starts take effect, then moves time on by ms.
    Q_INVOKABLE void advance(int ms);

Q_SIGNALS:
    void advanced();

private:
    TestClock();
    class Driver;
    Driver* driver_;
};

// Lists the accessibility tree under an item as assistive technologies see it.
class AccessibilityProbe : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    // The visible accessible elements at and under item, in tree order: {role, name, description,
    // depth}, depth 0 for the topmost ones found.
    Q_INVOKABLE QVariantList elements(QQuickItem* item) const;
};

// Called for every engine the harness makes, before anything loads: a later view's tests add their
// fixture objects here. fixture is the snapshot entry's "fixture" object (empty in Quick Tests).
using EngineHook = std::function<void(QQmlEngine&, const QJsonObject& fixture)>;
void addEngineHook(EngineHook hook);

// Offscreen with the software scene graph unless the environment says otherwise; before the
// application object exists.
void defaultToOffscreen();
// Fonts, accessibility on, the design environment at its defaults.
void prepareApplication();
// Import paths, the testing types (TestClock, AccessibilityProbe in Zendrift.Testing) and the hooks.
void prepareEngine(QQmlEngine& engine, const QJsonObject& fixture = {});

struct SnapshotRequest {
    QString name;
    // Either a QML file, or a type as "Module.Uri/TypeName".
    QUrl qml;
    QString component;
    // The view's size; 0 in a direction lets the view size itself in that direction.
    QSize size;
    int margin = 24;
    bool dark = false;
    bool reduceMotion = false;
    int textSize = -1;  // the environment's default
    // Root properties, set before the view completes (JSON values; arrays and objects as lists and maps).
    QJsonObject properties;
    QJsonObject fixture;
    // Animation time run before the picture is taken.
    int settleMs = 2000;
};

// Renders the view offscreen on the page background of its scheme. An error leaves the image null
// and says why in error.
QImage renderSnapshot(const SnapshotRequest& request, QString* error);

// The snapshot tool's command line; a later view's tool passes its engine hooks first.
int snapshotMain(int argc, char** argv);

// The characters of text that the design's fonts draw with no glyph, at every weight the design
// uses; empty when every character draws.
QString missingGlyphs(const QString& text);
// The quoted string literals with any character beyond ASCII in QML, C++ and JavaScript sources
// under the given files or folders.
QStringList textsInSources(const QStringList& paths);

}  // namespace zd::ui
