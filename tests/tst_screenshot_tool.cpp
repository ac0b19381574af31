// The desktop screenshot tool runner, with stand-in tools on PATH: a person cannot be asked
// to drag a rectangle here, so each tool is a tiny script that "captures" or is cancelled.
#include "DesktopScreenshotTool.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"
#include "TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {

// A tool that writes a small PNG to its last argument, or nothing when `cancel` is set.
// `interpreter` other than /bin/sh makes a tool that cannot be started.
void installTool(const QTemporaryDir& dir, const QString& name, bool cancel = false,
                 const QByteArray& interpreter = "/bin/sh", const QByteArray& first = {}) {
    QFile script(dir.filePath(name));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!" + interpreter + "\n" + first);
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
        ParvelModel model(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                                std::make_shared<ScriptedDialogs>(),
                                                std::make_shared<DesktopScreenshotTool>(),
                                                {}});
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

    // No tool on PATH, or one that cannot be run: a failure, told after capture() returns.
    void toolsThatCannotRunFail_data() {
        QTest::addColumn<QByteArray>("interpreter"); // empty: no tool at all
        QTest::newRow("none installed") << QByteArray();
        QTest::newRow("bad interpreter") << QByteArray("/nonexistent/sh");
    }
    void toolsThatCannotRunFail() {
        QFETCH(QByteArray, interpreter);
        PathFixture f;
        if (!interpreter.isEmpty())
            installTool(f.dir, "scrot", false, interpreter);
        QCOMPARE(DesktopScreenshotTool::command("FILE").has_value(), !interpreter.isEmpty());
        DesktopScreenshotTool tool;
        QSignalSpy failed(&tool, &ScreenshotTool::failed);
        QSignalSpy ended(&tool, &ScreenshotTool::cancelled);
        tool.capture(f.dir.filePath("x.png"));
        QCOMPARE(failed.count(), 0);
        QVERIFY(failed.wait(10000));
        QCOMPARE(ended.count(), 0);

        ParvelModel model(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                                std::make_shared<ScriptedDialogs>(),
                                                std::make_shared<DesktopScreenshotTool>(),
                                                {}});
        model.takeScreenshot();
        QVERIFY(TestSupport::waitUntilIdle(model));
        QCOMPARE(model.errorMessage(),
                 std::optional<QString>("Couldn't start screenshot capture."));
    }

    // The user is still dragging a rectangle when the app quits: the tool goes with it.
    void aModelGoneDuringACaptureEndsTheTool() {
        PathFixture f;
        const QString pidFile = f.dir.filePath("pid");
        installTool(f.dir, "maim", false, "/bin/sh",
                    QStringLiteral("echo $$ > '%1'\nexec /bin/sleep 600\n").arg(pidFile).toUtf8());
        qint64 pid = 0;
        {
            ParvelModel model(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                                    std::make_shared<ScriptedDialogs>(),
                                                    std::make_shared<DesktopScreenshotTool>(),
                                                    {}});
            model.takeScreenshot();
            QVERIFY(!model.isIdle());
            QTRY_VERIFY(QFileInfo(pidFile).size() > 0);
            QFile file(pidFile);
            QVERIFY(file.open(QIODevice::ReadOnly));
            pid = file.readAll().trimmed().toLongLong();
            QVERIFY(pid > 0);
            QCOMPARE(::kill(pid_t(pid), 0), 0);
            QVERIFY(!model.isIdle());
        }
        QCOMPARE(::kill(pid_t(pid), 0), -1); // killed and reaped
    }
};

PARVEL_TEST_MAIN(ScreenshotToolTest)
#include "tst_screenshot_tool.moc"
