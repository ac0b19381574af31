#include "ContentView.h"
#include "PanelWindow.h"
#include "ParvelApp.h"
#include "PlainButton.h"
#include "ScriptedServices.h"
#include "SingleInstance.h"
#include "TestMain.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <future>
#include <memory>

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

    // Quit ends the event loop whatever the panel holds or the model is doing.
    void quitAlwaysQuits_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("nothing open") << "empty";
        QTest::newRow("an image open") << "image";
        QTest::newRow("during an analysis") << "analysing";
        QTest::newRow("while the model loads") << "loading";
        QTest::newRow("from the tray menu, panel hidden") << "menu";
    }
    void quitAlwaysQuits() {
        QFETCH(QString, state);
        const auto segmenter = std::make_shared<ScriptedSegmenter>();
        // Released by nothing but the quit.
        segmenter->hold(ScriptedSegmenter::preparation, state == "loading");
        auto app = std::make_unique<ParvelApp>(scripted(segmenter));
        app->showPanel();
        const QImage image = TestSupport::picture({60, 40}, {{10, 10, 20, 20}});
        if (state == "loading")
            QVERIFY(segmenter->waitForCalls(ScriptedSegmenter::preparation, 1));
        if (state == "image") {
            app->model().start(image);
            QVERIFY(TestSupport::waitUntilIdle(app->model()));
            QVERIFY(app->model().result());
        }
        if (state == "analysing") {
            segmenter->hold(ScriptedSegmenter::segmentation, true);
            app->model().start(image);
            QVERIFY(segmenter->waitForCalls(ScriptedSegmenter::segmentation, 1));
        }
        if (state == "menu")
            app->hidePanel();
        QTimer::singleShot(0, app.get(), [&] {
            if (state == "menu") {
                const QList<QAction*> actions = app->trayMenu().actions();
                actions.last()->trigger();
            } else {
                auto* content = app->panel().findChild<ContentView*>();
                QTest::mouseClick(&content->quitButton(), Qt::LeftButton);
            }
        });
        // Should quitting be refused, the loop ends here instead, with another code.
        QTimer::singleShot(10000, app.get(), [] { QCoreApplication::exit(99); });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!app->panel().isVisible());
        if (state == "loading") {
            // The app's end asks the preparation to stop; nothing else lets it through.
            QCOMPARE(segmenter->prepared.load(), 0);
            app.reset();
            QCOMPARE(segmenter->prepared.load(), 1);
            return;
        }
        segmenter->hold(ScriptedSegmenter::segmentation, false);
        QVERIFY(TestSupport::waitUntilIdle(app->model()));
    }

    void theTrayMenuOffersThePanelsActions() {
        const auto screenshots = std::make_shared<ScriptedScreenshotTool>();
        ParvelApp app(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                            std::make_shared<ScriptedDialogs>(),
                                            screenshots,
                                            {}});
        QStringList texts;
        QList<QAction*> actions;
        for (QAction* action : app.trayMenu().actions()) {
            if (!action->isSeparator()) {
                texts << action->text();
                actions << action;
            }
        }
        QCOMPARE(texts,
                 (QStringList{"Open Panel", "Paste", "Take Screenshot", "Start at Login", "Quit"}));
        QCOMPARE(app.trayIcon().contextMenu(), &app.trayMenu());

        actions[0]->trigger();
        QVERIFY(app.panel().isVisible());
        app.hidePanel();
        QGuiApplication::clipboard()->setImage(TestSupport::picture({50, 30}, {{5, 5, 9, 9}}));
        actions[1]->trigger(); // Paste shows the panel with what it pasted
        QVERIFY(app.panel().isVisible());
        QVERIFY(TestSupport::waitUntilIdle(app.model()));
        QCOMPARE(app.model().original()->size(), QSize(50, 30));

        // The screenshot hides the panel while the tool has the screen; it comes back with
        // the capture.
        actions[2]->trigger();
        QCOMPARE(screenshots->files.size(), 1);
        QVERIFY(!app.panel().isVisible());
        screenshots->finish(0, TestSupport::picture({64, 48}, {{8, 8, 16, 16}}));
        QTRY_VERIFY(app.panel().isVisible());
        QVERIFY(TestSupport::waitUntilIdle(app.model()));
        QCOMPARE(app.model().original()->size(), QSize(64, 48));
        // A cancel from the menu with the panel hidden leaves it hidden.
        app.hidePanel();
        actions[2]->trigger();
        screenshots->finish(1, QImage());
        QVERIFY(TestSupport::waitUntilIdle(app.model()));
        QVERIFY(!app.panel().isVisible());

        // Without a tool the entry says so briefly and cannot be chosen; the panel says what
        // to install.
        screenshots->missing = QStringLiteral("Install a tool.");
        emit app.trayMenu().aboutToShow();
        QCOMPARE(actions[2]->text(), QStringLiteral("Take Screenshot (no tool installed)"));
        QVERIFY(!actions[2]->isEnabled());
        {
            ParvelApp fresh(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                                  std::make_shared<ScriptedDialogs>(),
                                                  screenshots,
                                                  {}});
            fresh.showPanel(); // no image yet: the drop zone, where the screenshot button is
            auto* hint = fresh.panel().findChild<QLabel*>("screenshotHint");
            QVERIFY(hint && hint->isVisible());
            QCOMPARE(hint->text(), QStringLiteral("Install a tool."));
        }
        screenshots->missing.reset();
        emit app.trayMenu().aboutToShow();
        QCOMPARE(actions[2]->text(), QStringLiteral("Take Screenshot"));
        QVERIFY(actions[2]->isEnabled());

        // Start at Login writes and removes the session's autostart entry.
        QTemporaryDir config;
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        const QString entry = config.filePath("autostart/parvel.desktop");
        QVERIFY(actions[3]->isCheckable());
        emit app.trayMenu().aboutToShow();
        QVERIFY(!actions[3]->isChecked());
        actions[3]->trigger();
        QVERIFY(actions[3]->isChecked());
        QVERIFY(QFileInfo::exists(entry));
        actions[3]->trigger();
        QVERIFY(!actions[3]->isChecked());
        QVERIFY(!QFileInfo::exists(entry));
        qputenv("XDG_CONFIG_HOME", oldConfig);
    }

    // A desktop theme with scissors of its own does not replace ours: the icon is ours by
    // name once installed, and built in where it is not.
    void theTrayIconIsOursUnderAnyTheme_data() {
        QTest::addColumn<bool>("installed");
        QTest::newRow("installed in hicolor") << true;
        QTest::newRow("not installed") << false;
    }
    void theTrayIconIsOursUnderAnyTheme() {
        QFETCH(bool, installed);
        QTemporaryDir themes;
        const QDir theme(themes.filePath("scissored"));
        QVERIFY(QDir().mkpath(theme.filePath("scalable/apps")));
        QVERIFY(QDir().mkpath(theme.filePath("scalable/actions")));
        const QByteArray red = "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
                               "<rect width='16' height='16' fill='#ff0000'/></svg>";
        for (const QString name : {"scalable/actions/edit-cut.svg", "scalable/apps/edit-cut.svg"}) {
            QFile file(theme.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(red);
        }
        QFile index(theme.filePath("index.theme"));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=Scissored\nInherits=hicolor\n"
                    "Directories=scalable/apps,scalable/actions\n"
                    "[scalable/apps]\nSize=16\nType=Scalable\nMinSize=8\nMaxSize=512\n"
                    "[scalable/actions]\nSize=16\nType=Scalable\nMinSize=8\nMaxSize=512\n");
        index.close();
        const QStringList oldPaths = QIcon::themeSearchPaths();
        const QString oldTheme = QIcon::themeName();
        QStringList paths{themes.path()};
        if (installed) // the build tree's share/icons as installed, hicolor's index from the system
            paths << PARVEL_BUILD_SHARE "/icons"
                  << "/usr/share/icons";
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName("scissored");
        QVERIFY(QIcon::hasThemeIcon("edit-cut"));

        ParvelApp app(scripted());
        const QIcon icon = app.trayIcon().icon();
        QCOMPARE(icon.name(), installed ? QStringLiteral("parvel") : QString());
        const QImage shown = icon.pixmap(32).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage ours =
            QIcon(":/app/parvel.svg").pixmap(32).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(shown.size(), QSize(32, 32));
        // The tile's blue, where the theme's icon would be red.
        const QRgb tile = shown.pixel(16, 6);
        QVERIFY2(qBlue(tile) > 180 && qRed(tile) < 120, qPrintable(QString::number(tile, 16)));
        if (!installed)
            QCOMPARE(shown, ours);
        QCOMPARE(app.panel().windowIcon().name(), icon.name());
        QIcon::setThemeSearchPaths(oldPaths);
        QIcon::setThemeName(oldTheme);
    }

    // The tooltip says what the two buttons do.
    void theTrayIconSaysWhatAClickDoes() {
        ParvelApp app(scripted());
        QCOMPARE(app.trayIcon().toolTip(),
                 QStringLiteral("Parvel\nClick to open or close the panel; right-click for the "
                                "menu"));
    }

    // After a dialog of ours closes, the panel has the keyboard again (Ctrl+V works).
    void thePanelIsActiveAgainAfterADialog() {
        ParvelApp app(scripted());
        app.showPanel();
        QTRY_COMPARE(QApplication::activeWindow(), &app.panel());
        QDialog dialog(&app.panel());
        dialog.show();
        dialog.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &dialog);
        dialog.reject();
        QTRY_COMPARE(QApplication::activeWindow(), &app.panel());
    }

    void escapeHidesThePanel() {
        ParvelApp app(scripted());
        app.showPanel();
        QVERIFY(app.panel().isVisible());
        QTest::keyClick(&app.panel(), Qt::Key_Escape);
        QVERIFY(!app.panel().isVisible());
    }

    // The panel's edge: a line in the palette's mid colour, over the content's own edge.
    void thePanelHasABorder() {
        ParvelApp app(scripted());
        app.showPanel();
        QCOMPARE(app.panel().width(), 420);
        const QImage shot = app.panel().grab().toImage();
        const QColor mid = app.panel().palette().color(QPalette::Mid);
        const int h = shot.height(), w = shot.width();
        for (const QPoint p :
             {QPoint(0, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, 0), QPoint(w / 2, h - 1)})
            QCOMPARE(shot.pixelColor(p).rgb(), mid.rgb());
        QVERIFY(shot.pixelColor(1, h / 2).rgb() != mid.rgb());
    }

    // Under a compositing manager the panel casts a shadow in a margin of its own, and the
    // frame, border included, keeps its size.
    void theShadowLiesAroundTheFrame() {
        auto* content = new QWidget;
        content->setFixedSize(100, 60);
        PanelWindow window(content, Qt::Tool | Qt::FramelessWindowHint);
        window.setShadow(true);
        window.adjustSize();
        const int margin = window.shadowMargin();
        QVERIFY(margin > 0);
        QCOMPARE(window.size(), QSize(100 + 2 * margin, 60 + 2 * margin));
        QCOMPARE(window.frameRect(), QRect(margin, margin, 100, 60));
        const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QColor mid = window.palette().color(QPalette::Mid);
        QCOMPARE(shot.pixelColor(margin, margin + 30).rgb(), mid.rgb());
        const int nearFrame = qAlpha(shot.pixel(margin - 2, margin + 30));
        const int farOut = qAlpha(shot.pixel(1, margin + 30));
        QVERIFY2(nearFrame > farOut && farOut < 255 && nearFrame > 0,
                 qPrintable(QStringLiteral("%1 %2").arg(nearFrame).arg(farOut)));
        QCOMPARE(qAlpha(shot.pixel(0, 0)), 0);

        window.setShadow(false);
        window.adjustSize();
        QCOMPARE(window.size(), QSize(100, 60));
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
    // From one state to the next (drop zone, analysis, editor) the panel grows away from the
    // tray: the edge by the icon stays, and the panel never jumps to the icon's other side.
    void thePanelGrowsAwayFromTheTray_data() {
        QTest::addColumn<QRect>("icon");
        QTest::addColumn<QRect>("screen");
        QTest::newRow("top bar") << QRect(1000, 0, 24, 24) << QRect(0, 0, 1280, 800);
        QTest::newRow("bottom bar") << QRect(1000, 776, 24, 24) << QRect(0, 0, 1280, 800);
        QTest::newRow("side bar, upper half") << QRect(1256, 280, 24, 24) << QRect(0, 0, 1280, 800);
        QTest::newRow("side bar, lower half") << QRect(0, 500, 24, 24) << QRect(0, 0, 1280, 800);
    }
    void thePanelGrowsAwayFromTheTray() {
        QFETCH(QRect, icon);
        QFETCH(QRect, screen);
        const bool below = icon.center().y() < screen.center().y();
        std::optional<int> edge;
        for (const int height : {353, 480, 506}) {
            const QRect panel(ParvelApp::panelPosition(icon, {420, height}, screen),
                              QSize(420, height));
            QVERIFY(screen.contains(panel));
            if (below)
                QVERIFY2(panel.top() > icon.center().y(), qPrintable(QString::number(height)));
            else
                QVERIFY2(panel.bottom() < icon.center().y(), qPrintable(QString::number(height)));
            // Where it fits on its side, the near edge is where it was.
            const int near = below ? panel.top() : panel.bottom();
            const bool fits = below ? icon.bottom() + 5 + height <= screen.bottom() + 1
                                    : icon.top() - 4 - height >= screen.top();
            if (!edge)
                edge = near;
            else if (fits)
                QCOMPARE(near, *edge);
        }
    }
    // Without a session bus, as here, launches meet on a socket in the runtime folder. The
    // second claims from another thread, as it would from another process, so that the first
    // can answer meanwhile.
    void aSecondLaunchAsksTheFirstOverTheSocket() {
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        const QString id = QStringLiteral("app.parvel.Test");
        const QString socket = runtime.filePath(id + QStringLiteral(".socket"));
        const auto claimElsewhere = [&] {
            return std::async(std::launch::async, [&] {
                SingleInstance other(id, runtime.path());
                return other.claim();
            });
        };
        // Runs this thread's events, the first one's answers among them, until `claim` is done.
        const auto settle = [](std::future<SingleInstance::Claim>& claim) {
            QDeadlineTimer deadline(10000);
            while (claim.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                if (deadline.hasExpired())
                    return false;
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            return true;
        };
        {
            // A socket file left behind by a process that ended does not stand in the way.
            QFile stale(socket);
            QVERIFY(stale.open(QIODevice::WriteOnly));
            stale.close();
            SingleInstance first(id, runtime.path());
            QSignalSpy asked(&first, &SingleInstance::activationRequested);
            QCOMPARE(first.claim(), SingleInstance::Claim::first);
            QCOMPARE(first.route(), QStringLiteral("socket"));
            QVERIFY(QFileInfo(socket).exists());
            QCOMPARE(QFileInfo(socket).permissions() &
                         (QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                          QFileDevice::ReadOther | QFileDevice::WriteOther),
                     QFileDevice::Permissions());
            for (int launch = 1; launch <= 2; ++launch) {
                auto second = claimElsewhere();
                QVERIFY(settle(second));
                QCOMPARE(second.get(), SingleInstance::Claim::handedOver);
                QTRY_COMPARE(asked.size(), launch);
            }
        }
        // Once the first has ended, the next launch is the first.
        auto next = claimElsewhere();
        QVERIFY(settle(next));
        QCOMPARE(next.get(), SingleInstance::Claim::first);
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

PARVEL_TEST_MAIN(ShellTest)
#include "tst_shell.moc"
