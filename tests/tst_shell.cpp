#include "ContentView.h"
#include "ParvelApp.h"
#include "ScriptedServices.h"
#include "TestSupport.h"

#include <QSystemTrayIcon>
#include <QTest>

namespace {

// The shell with every service scripted, so that no test here loads the real model.
ParvelModel::Services scripted(std::shared_ptr<ScriptedSegmenter> segmenter = {}) {
    return {segmenter ? segmenter : std::make_shared<ScriptedSegmenter>(),
            std::make_shared<ScriptedDialogs>(),
            std::make_shared<ScriptedScreenshotTool>(),
            {}};
}

} // namespace

class ShellTest : public QObject {
    Q_OBJECT
private slots:
    // Offscreen there is no tray: the panel must still reach the user, as a window.
    void withoutATrayThePanelOpensAsAWindow() {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        const auto segmenter = std::make_shared<ScriptedSegmenter>();
        ParvelApp app(scripted(segmenter));
        QVERIFY(!app.panel().isVisible());
        app.start();
        QVERIFY(!app.usesTray());
        QVERIFY(app.panel().isVisible());
        QCOMPARE(app.panel().windowFlags() & Qt::WindowType_Mask, Qt::Window);
        // The model loads while the user picks an image.
        QVERIFY(TestSupport::waitUntilIdle(app.model(), 20000));
        QCOMPARE(segmenter->prepared.load(), 1);
    }

    void trayClicksToggleThePanelAndKeepTheOneModel() {
        const auto segmenter = std::make_shared<ScriptedSegmenter>();
        ParvelApp app(scripted(segmenter));
        ParvelModel* const model = &app.model();
        auto* content = app.panel().findChild<ContentView*>();
        QVERIFY(content);
        QCOMPARE(&content->model(), model);
        QVERIFY(app.panel().windowFlags().testFlag(Qt::Tool));
        QVERIFY(app.panel().windowFlags().testFlag(Qt::FramelessWindowHint));

        model->setFeather(7.0);
        model->setBackground(BackgroundChoice::black);
        for (int i = 0; i < 40; ++i) {
            emit app.trayIcon().activated(QSystemTrayIcon::Trigger);
            QCOMPARE(app.panel().isVisible(), i % 2 == 0);
            // The context-menu button is not a click on the icon.
            emit app.trayIcon().activated(QSystemTrayIcon::Context);
            QCOMPARE(app.panel().isVisible(), i % 2 == 0);
        }
        QCOMPARE(&app.model(), model);
        QCOMPARE(app.panel().findChildren<ContentView*>().size(), 1);
        QCOMPARE(&app.panel().findChild<ContentView*>()->model(), model);
        QCOMPARE(model->feather(), 7.0);
        QCOMPARE(model->background(), BackgroundChoice(BackgroundChoice::black));
        QCOMPARE(app.panel().width(), 420);
        QVERIFY(TestSupport::waitUntilIdle(*model, 20000));
        QCOMPARE(segmenter->prepared.load(), 20); // once per showing; cheap once loaded
    }

    void closingThePanelOnlyHidesIt() {
        ParvelApp app(scripted());
        app.showPanel();
        QVERIFY(app.panel().isVisible());
        QVERIFY(!app.panel().close());
        QVERIFY(!app.panel().isVisible());
        app.showPanel();
        QVERIFY(app.panel().isVisible());
    }

    void panelPlacement_data() {
        QTest::addColumn<QRect>("icon");
        QTest::addColumn<QPoint>("expected");
        const QRect screen(0, 0, 1920, 1080);
        QTest::newRow("top bar, middle") << QRect(1000, 0, 24, 24) << QPoint(1012 - 210, 28);
        QTest::newRow("top bar, right edge") << QRect(1890, 0, 24, 24) << QPoint(1920 - 420, 28);
        QTest::newRow("top bar, left edge") << QRect(2, 0, 24, 24) << QPoint(0, 28);
        QTest::newRow("bottom bar") << QRect(1000, 1056, 24, 24) << QPoint(802, 1056 - 4 - 500);
        QTest::newRow("unknown icon") << QRect() << QPoint(1500, 0);
    }
    void panelPlacement() {
        QFETCH(QRect, icon);
        QFETCH(QPoint, expected);
        const QRect screen(0, 0, 1920, 1080);
        const QSize panel(420, 500);
        const QPoint at = ParvelApp::panelPosition(icon, panel, screen);
        QCOMPARE(at, expected);
        QVERIFY(screen.contains(QRect(at, panel)));
    }
};

QTEST_MAIN(ShellTest)
#include "tst_shell.moc"
