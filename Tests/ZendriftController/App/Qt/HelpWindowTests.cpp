// The help window at its minimum size, used as a person would: every paragraph wraps inside the
// window and left of the scroll bar, the wheel scrolls to the last one, and a paragraph dragged
// over with the pointer is selected and Ctrl+C copies it. Drawn offscreen to PNG, top and bottom.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <filesystem>

#include "Design/OrvoTextStyles.hpp"
#include "Platform/UserDefaults.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/ZendriftController/App/Qt/AppQtHarness.hpp"
#include "ZendriftController/App/Qt/ControllerScenes.hpp"

namespace zd::controller::testing {
namespace {

class HelpWindow : public ::testing::Test {
protected:
    HelpWindow() {
        OrvoTextStyles::installApplicationFont();
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Zendrift/Views/ControllerHelpWindow.qml")));
        window.reset(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{QStringLiteral("shell"), QVariant::fromValue<QObject*>(&scenes)}})));
        EXPECT_TRUE(window) << component.errorString().toStdString();
    }

    std::vector<QQuickItem*> paragraphs() const {
        std::vector<QQuickItem*> out;
        for (auto* item : items())
            if (item->objectName() == QLatin1String("help-paragraph")) out.push_back(item);
        std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) { return a->mapToScene({}).y() < b->mapToScene({}).y(); });
        return out;
    }
    // Every item drawn in the window, by the visual tree.
    std::vector<QQuickItem*> items() const {
        std::vector<QQuickItem*> out{window->contentItem()};
        for (std::size_t i = 0; i < out.size(); ++i)
            for (auto* child : out[i]->childItems()) out.push_back(child);
        return out;
    }
    QRectF inWindow(const QQuickItem* item) const {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }
    // The vertical scroll bar's left edge, in the window.
    qreal scrollBarLeft() const {
        for (auto* item : items())
            if (QByteArray(item->metaObject()->className()).contains("ScrollBar") &&
                item->property("orientation").toInt() == Qt::Vertical)
                return inWindow(item).left();
        return window->width();
    }
    void save(const std::string& name) {
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        const auto out = std::filesystem::path(ZD_UI_SNAPSHOT_DIR) / (name + ".png");
        std::filesystem::create_directories(out.parent_path());
        image.save(QString::fromStdString(out.string()));
    }
    void wheelDown() {
        const QPointF at(window->width() / 2.0, window->height() / 2.0);
        QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // A view scrolls by notches that come apart in time.
        wheel.setTimestamp(wheelTime += 50);
        QGuiApplication::sendEvent(window.get(), &wheel);
    }

    QApplication& application = widgetsApplication();
    ulong wheelTime = 0;
    zd::testing::PrivateFolder folder{"zdhw"};
    UserDefaults defaults{folder.path() / "defaults.json"};
    ControllerScenes scenes{QStringLiteral("Orvo 助手"), false, false, &defaults};
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
};

TEST_F(HelpWindow, AtItsMinimumEveryParagraphWrapsInsideAndTheWheelReachesTheLast) {
    ASSERT_TRUE(window);
    window->resize(window->minimumSize());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->size(), QSize(420, 360));
    save("controller-help-420x360-top");

    const auto texts = paragraphs();
    ASSERT_EQ(texts.size(), 5u);
    const qreal right = std::min<qreal>(scrollBarLeft(), window->width());
    for (auto* text : texts) {
        const auto name = text->property("text").toString().left(8).toStdString();
        EXPECT_GT(text->property("lineCount").toInt(), 1) << name;
        // Its lines are no wider than the box, and the box ends left of the scroll bar.
        EXPECT_LE(text->property("contentWidth").toReal(), text->width() + 0.5) << name;
        EXPECT_LE(inWindow(text).right(), right) << name;
        EXPECT_GE(inWindow(text).left(), 0) << name;
    }
    // The text is taller than the window: the last paragraph starts below it until the wheel turns.
    EXPECT_GT(inWindow(texts.back()).top(), window->height());
    // The wheel turned notch by notch until the end shows; each notch glides a little.
    const auto endShows = [&] { return inWindow(texts.back()).bottom() <= window->height(); };
    for (int notch = 0; notch < 300 && !endShows(); ++notch) {
        wheelDown();
        (void)QTest::qWaitFor(endShows, 20);
    }
    EXPECT_TRUE(endShows()) << inWindow(texts.back()).bottom();
    EXPECT_LT(inWindow(texts.front()).top(), 0);
    save("controller-help-420x360-bottom");
}

TEST_F(HelpWindow, AParagraphDraggedOverIsSelectedAndCtrlCCopiesIt) {
    ASSERT_TRUE(window);
    window->resize(window->minimumSize());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QGuiApplication::clipboard()->clear();

    const auto texts = paragraphs();
    ASSERT_FALSE(texts.empty());
    QQuickItem* first = texts.front();
    const QRectF box = inWindow(first);
    const QPoint from = box.topLeft().toPoint() + QPoint(2, 4);
    const QPoint to = box.bottomRight().toPoint() - QPoint(2, 4);
    ASSERT_LT(to.y(), window->height()) << "the first paragraph should show whole";
    QTest::mousePress(window.get(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 10; ++step) QTest::mouseMove(window.get(), from + (to - from) * step / 10);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, to);
    const QString selected = first->property("selectedText").toString();
    EXPECT_GT(selected.size(), 40) << selected.toStdString();
    EXPECT_TRUE(first->property("text").toString().contains(selected));
    // Read-only: typing changes nothing.
    QTest::keyClick(window.get(), Qt::Key_X);
    EXPECT_EQ(first->property("selectedText").toString(), selected);

    QTest::keyClick(window.get(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), selected);
}

}  // namespace
}  // namespace zd::controller::testing
