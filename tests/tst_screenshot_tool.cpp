// The desktop screenshot tool runner, with stand-in tools on PATH: a person cannot be asked
// to drag a rectangle here, so each tool is a tiny script that "captures" or is cancelled.
#include "DesktopScreenshotTool.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

namespace {

// A tool that writes a small PNG to its last argument, or nothing when `cancel` is set.
void installTool(const QTemporaryDir& dir, const QString& name, bool cancel = false) {
    QFile script(dir.filePath(name));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.write("for last; do :; done\n");
    script.write("case \"$last\" in --file=*) last=${last#--file=};; esac\n");
    if (!cancel)
        script.write(
            QStringLiteral("/bin/cp '%1' \"$last\"\n").arg(dir.filePath("shot.png")).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

struct PathFixture {
    PathFixture()
        : oldPath(qgetenv("PATH")) {
        qputenv("PATH", dir.path().toLocal8Bit());
        TestSupport::picture({40, 30}, {{5, 5, 10, 10}}).save(dir.filePath("shot.png"));
    }
    ~PathFixture() { qputenv("PATH", oldPath); }
    QTemporaryDir dir;
    QByteArray oldPath;
};

} // namespace

class ScreenshotToolTest : public QObject {
    Q_OBJECT
private slots:
    void theFirstInstalledToolIsChosen_data() {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("GNOME") << QStringList{"gnome-screenshot", "import"} << "gnome-screenshot"
                               << QStringList{"--area", "--file=FILE"};
        QTest::newRow("KDE") << QStringList{"spectacle", "maim"} << "spectacle"
                             << QStringList{"--region", "--background", "--nonotify", "--output",
                                            "FILE"};
        QTest::newRow("maim before scrot")
            << QStringList{"scrot", "maim"} << "maim" << QStringList{"--select", "FILE"};
        QTest::newRow("scrot") << QStringList{"scrot"} << "scrot"
                               << QStringList{"--select", "FILE"};
        QTest::newRow("ImageMagick last")
            << QStringList{"import"} << "import" << QStringList{"FILE"};
    }
    void theFirstInstalledToolIsChosen() {
        QFETCH(QStringList, installed);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        PathFixture f;
        for (const QString& tool : installed)
            installTool(f.dir, tool);
        const auto command = DesktopScreenshotTool::command("FILE");
        QVERIFY(command);
        QCOMPARE(command->program, f.dir.filePath(program));
        QCOMPARE(command->arguments, arguments);
    }

    void aCaptureOpensAndIsRemovedACancelShowsNothing() {
        PathFixture f;
        installTool(f.dir, "maim");
        ParvelModel model(ParvelModel::Services{
            std::make_shared<ScriptedSegmenter>(), std::make_shared<ScriptedDialogs>(), {}, {}});
        model.takeScreenshot();
        QVERIFY(TestSupport::waitUntilIdle(model));
        QVERIFY(model.original());
        QCOMPARE(model.original()->size(), QSize(40, 30));

        installTool(f.dir, "maim", /*cancel=*/true);
        model.reset();
        model.takeScreenshot();
        QVERIFY(TestSupport::waitUntilIdle(model));
        QVERIFY(!model.original());
        QVERIFY(!model.errorMessage());
    }

    void noToolIsALaunchFailure() {
        PathFixture f;
        QVERIFY(!DesktopScreenshotTool::command("FILE"));
        std::atomic<bool> finished = false;
        QVERIFY(!DesktopScreenshotTool().launch(f.dir.filePath("x.png"), [&] { finished = true; }));
        ParvelModel model(ParvelModel::Services{
            std::make_shared<ScriptedSegmenter>(), std::make_shared<ScriptedDialogs>(), {}, {}});
        model.takeScreenshot();
        QCOMPARE(model.errorMessage(),
                 std::optional<QString>("Couldn't start screenshot capture."));
        QVERIFY(model.isIdle());
        QVERIFY(!finished);
    }
};

QTEST_MAIN(ScreenshotToolTest)
#include "tst_screenshot_tool.moc"
