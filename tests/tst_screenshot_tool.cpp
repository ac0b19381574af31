// The desktop screenshot tool runner. A person cannot be asked to drag a rectangle here, so
// each tool is a tiny script on PATH that "captures" or is cancelled, and the desktop portal is
// a scripted service on the test's own session bus that answers as the portal would once the
// person had picked an area (or pressed Escape).
#include "DesktopScreenshotTool.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"
#include "TestMain.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <memory>
#include <sys/prctl.h>

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kCaptureFailed = QStringLiteral("Couldn't start screenshot capture.");
const QString kX11Hint = QStringLiteral(
    "To take screenshots, install gnome-screenshot, kde-spectacle, maim, scrot or imagemagick.");
const QString kWaylandHint = QStringLiteral("To take screenshots, install xdg-desktop-portal-gnome "
                                            "or xdg-desktop-portal-kde, or grim and slurp.");

// What each way to a screenshot brings back, told apart by size.
const QSize kToolShot{40, 30};
const QSize kGrimShot{50, 20};
const QSize kPortalShot{60, 10};
const QSize kImpostorShot{70, 70};

// The session the test pretends to run in.
enum class Desktop { x11, wayland, waylandBySessionType };
// Whether the session bus has a portal.
enum class Portal { none, running, cannotStart };
enum class Outcome { captured, cancelled, failed };
const std::optional<QString> kNoHint;

void writeScript(const QTemporaryDir& dir, const QString& name, const QByteArray& body,
                 const QByteArray& interpreter = "/bin/sh") {
    QFile script(dir.filePath(name));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!" + interpreter + "\n" + body);
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray copyToLastArgument(const QString& image) {
    return "for last; do :; done\n"
           "case \"$last\" in --file=*) last=${last#--file=};; esac\n" +
           QStringLiteral("/bin/cp '%1' \"$last\"\n").arg(image).toUtf8();
}

// A tool that writes a small PNG to its last argument, or nothing when `cancel` is set.
// `interpreter` other than /bin/sh makes a tool that cannot be started.
void installTool(const QTemporaryDir& dir, const QString& name, bool cancel = false,
                 const QByteArray& interpreter = "/bin/sh", const QByteArray& first = {}) {
    writeScript(dir, name,
                first + (cancel ? QByteArray() : copyToLastArgument(dir.filePath("shot.png"))),
                interpreter);
}

// slurp prints the area "chosen" (or exits 1 with nothing, as on Escape); grim keeps its
// arguments in grim.args and writes its PNG to the last one.
void installAreaTools(const QTemporaryDir& dir, bool cancel = false,
                      const QByteArray& slurpInterpreter = "/bin/sh",
                      const QByteArray& slurpFirst = {}) {
    writeScript(dir, "slurp", slurpFirst + (cancel ? "exit 1\n" : "echo '10,20 30x40'\n"),
                slurpInterpreter);
    writeScript(
        dir, "grim",
        QStringLiteral("printf '%s\\n' \"$@\" > '%1'\n").arg(dir.filePath("grim.args")).toUtf8() +
            copyToLastArgument(dir.filePath("grim.png")));
}

// Sets an environment variable, or unsets it for nullopt, until it goes.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<QByteArray>& value)
        : name_(name) {
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        set(value);
    }
    ~ScopedVariable() { set(old_); }

private:
    void set(const std::optional<QByteArray>& value) {
        if (value)
            qputenv(name_, *value);
        else
            qunsetenv(name_);
    }
    const char* name_;
    std::optional<QByteArray> old_;
};

struct PathFixture {
    explicit PathFixture(Desktop desktop = Desktop::x11)
        : path("PATH", dir.path().toLocal8Bit())
        , display("WAYLAND_DISPLAY", desktop == Desktop::wayland
                                         ? std::optional<QByteArray>("wayland-1")
                                         : std::nullopt)
        , type("XDG_SESSION_TYPE", desktop == Desktop::x11 ? std::optional<QByteArray>("x11")
                                   : desktop == Desktop::waylandBySessionType
                                       ? std::optional<QByteArray>("wayland")
                                       : std::nullopt) {
        TestSupport::picture(kToolShot, {{5, 5, 10, 10}}).save(dir.filePath("shot.png"));
        TestSupport::picture(kGrimShot, {{5, 5, 10, 10}}).save(dir.filePath("grim.png"));
    }
    QTemporaryDir dir;
    ScopedVariable path;
    ScopedVariable display;
    ScopedVariable type;
};

QDBusMessage busCall(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

// A session bus of the test's own (the tests run with none): the tool and the scripted portal
// meet on it as on a desktop, and it ends with the test process.
class PrivateBus {
public:
    bool start() {
        QFile config(dir_.filePath("bus.conf"));
        if (!config.open(QIODevice::WriteOnly) || !QDir(dir_.path()).mkdir("services"))
            return false;
        config.write(QStringLiteral("<busconfig>\n"
                                    "  <type>session</type>\n"
                                    "  <listen>unix:dir=%1</listen>\n"
                                    "  <servicedir>%2</servicedir>\n"
                                    "  <policy context=\"default\">\n"
                                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                    "    <allow eavesdrop=\"true\"/>\n"
                                    "    <allow own=\"*\"/>\n"
                                    "  </policy>\n"
                                    "</busconfig>\n")
                         .arg(dir_.path(), services())
                         .toUtf8());
        config.close();
        daemon_.setProgram(QStandardPaths::findExecutable("dbus-daemon"));
        daemon_.setArguments(
            {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
        // Even a test that crashes takes its bus with it.
        daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        daemon_.start();
        while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10000)) {
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        return !address_.isEmpty();
    }
    ~PrivateBus() {
        daemon_.terminate();
        daemon_.waitForFinished();
    }
    const QString& address() const { return address_; }

    // Makes the portal activatable, by a program that fails to start, or no longer so.
    bool setActivatable(bool on) {
        const QString file = QDir(services()).filePath(kPortal + ".service");
        if (on) {
            QFile service(file);
            if (!service.open(QIODevice::WriteOnly))
                return false;
            service.write("[D-BUS Service]\nName=" + kPortal.toUtf8() + "\nExec=/bin/false\n");
        } else {
            QFile::remove(file);
        }
        // Waits for the bus to read its service files again.
        return QDBusConnection::sessionBus().call(busCall("ReloadConfig")).type() ==
               QDBusMessage::ReplyMessage;
    }

private:
    QString services() const { return dir_.filePath("services"); }

    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

// The portal activatable for as long as it lives.
struct ActivatablePortal {
    ActivatablePortal(PrivateBus& bus, bool on)
        : bus(bus)
        , on(on) {
        if (on)
            ok = bus.setActivatable(true);
    }
    ~ActivatablePortal() {
        if (on)
            bus.setActivatable(false);
    }
    PrivateBus& bus;
    bool on;
    bool ok = true;
};

} // namespace

// A request the scripted portal handed out; the caller may close it.
class ScriptedRequest final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    ScriptedRequest(QStringList& closed, const QString& path, QObject* parent)
        : QObject(parent)
        , closed_(closed)
        , path_(path) {}

public slots:
    Q_SCRIPTABLE void Close() { closed_ << path_; }

private:
    QStringList& closed_;
    QString path_;
};

// The desktop portal and the person at its dialog, scripted, on a connection of its own to
// the private bus. It insists on an interactive request with a handle token.
class ScriptedPortal final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")
public:
    enum Script {
        take,                // the person picks an area
        takeOnItsOwnPath,    // the same, on a request path not made from the token
        takeAfterAnImpostor, // another client first sends a Response of its own on our path
        cancel,              // the person presses Escape: response 1
        end,                 // the portal ends the request otherwise: response 2
        giveRemoteFile,      // an image that is not a local file
        refuse,              // no backend that takes screenshots: the call fails
        goBeforeAnswering,   // the portal leaves the bus while the call waits for it
        goAfterAnswering,    // the portal leaves the bus while the person chooses
        hold,                // the person is still choosing
    };

    ScriptedPortal(const QString& address, Script script, const QString& dir)
        : image(QDir(dir).filePath("Screenshot from the portal.png"))
        , address_(address)
        , script_(script)
        , name_(QStringLiteral("scripted-portal-%1").arg(++connections_)) {
        TestSupport::picture(kPortalShot, {{2, 2, 4, 4}}).save(image);
        QDBusConnection bus = QDBusConnection::connectToBus(address_, name_);
        registered_ =
            bus.registerObject(kPortalPath, this, QDBusConnection::ExportScriptableSlots) &&
            bus.registerService(kPortal);
    }
    ~ScriptedPortal() override { leave(); }

    bool isRegistered() const { return registered_; }

    // Gives up the portal's name and the connection, as a portal that ends does.
    void leave() {
        if (left_)
            return;
        left_ = true;
        QDBusConnection(name_).unregisterService(kPortal); // waits for the bus
        QDBusConnection::disconnectFromBus(name_);
        if (!impostor_.isEmpty())
            QDBusConnection::disconnectFromBus(impostor_);
    }

    const QString image; // the portal's own screenshot file
    QList<QVariantMap> options;
    QStringList requests; // the request paths handed out
    QStringList closed;   // those the caller closed

public slots:
    Q_SCRIPTABLE QDBusObjectPath Screenshot(const QString& parentWindow, const QVariantMap& given) {
        Q_UNUSED(parentWindow);
        options << given;
        const QString token = given.value("handle_token").toString();
        if (token.isEmpty() || !given.value("interactive").toBool()) {
            sendErrorReply(QDBusError::InvalidArgs, "an interactive request with a token");
            return {};
        }
        if (script_ == refuse) {
            sendErrorReply(QDBusError::UnknownMethod,
                           "No such interface org.freedesktop.portal.Screenshot");
            return {};
        }
        QString path = kPortalPath + "/request/" + message().service().mid(1).replace(u'.', u'_') +
                       u'/' + token;
        if (script_ == takeOnItsOwnPath)
            path = kPortalPath + "/request/elsewhere/r" + QString::number(requests.size());
        requests << path;
        connection().registerObject(path, new ScriptedRequest(closed, path, this),
                                    QDBusConnection::ExportScriptableSlots);
        const QVariantMap picked{{"uri", QUrl::fromLocalFile(image).toString()}};
        switch (script_) {
        case take:
        case takeOnItsOwnPath:
            respond(path, 0, picked);
            break;
        case takeAfterAnImpostor:
            impersonate(path);
            respond(path, 0, picked, 200);
            break;
        case cancel:
            respond(path, 1, {});
            break;
        case end:
            respond(path, 2, {});
            break;
        case giveRemoteFile:
            // The same file, but named by a URI that is not a local file's.
            respond(path, 0, {{"uri", "https://localhost" + QUrl::fromLocalFile(image).path()}});
            break;
        case goBeforeAnswering:
            setDelayedReply(true);
            QTimer::singleShot(0, this, &ScriptedPortal::leave);
            break;
        case goAfterAnswering:
            QTimer::singleShot(50, this, &ScriptedPortal::leave);
            break;
        case refuse:
        case hold:
            break;
        }
        return QDBusObjectPath(path);
    }

private:
    void respond(const QString& path, uint response, const QVariantMap& results, int afterMs = 20) {
        QTimer::singleShot(afterMs, this, [this, path, response, results] {
            QDBusMessage signal =
                QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
            signal << response << results;
            QDBusConnection(name_).send(signal);
        });
    }

    // Another client on the bus answers in the portal's place, with an image of its own.
    void impersonate(const QString& path) {
        impostor_ = name_ + "-impostor";
        const QString fake = image + ".impostor.png";
        TestSupport::picture(kImpostorShot, {{2, 2, 4, 4}}).save(fake);
        QDBusMessage signal =
            QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
        signal << 0u << QVariantMap{{"uri", QUrl::fromLocalFile(fake).toString()}};
        QDBusConnection::connectToBus(address_, impostor_).send(signal);
    }

    static inline int connections_ = 0;
    const QString address_;
    const Script script_;
    const QString name_;
    QString impostor_;
    bool registered_ = false;
    bool left_ = false;
};

Q_DECLARE_METATYPE(Desktop)
Q_DECLARE_METATYPE(Portal)
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(ScriptedPortal::Script)
Q_DECLARE_METATYPE(std::optional<QString>)

class ScreenshotToolTest : public QObject {
    Q_OBJECT

    PrivateBus bus_;

    static ParvelModel::Services services(std::shared_ptr<ScreenshotTool> tool) {
        return ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                     std::make_shared<ScriptedDialogs>(),
                                     std::move(tool),
                                     {}};
    }

private slots:
    void initTestCase() {
        QVERIFY2(!QStandardPaths::findExecutable("dbus-daemon").isEmpty(),
                 "dbus-daemon is not installed");
        QVERIFY(bus_.start());
        // Before anything asks for the session bus: the tests run with it disabled.
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().toUtf8());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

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
        ParvelModel model(services(std::make_shared<DesktopScreenshotTool>()));
        model.takeScreenshot();
        QVERIFY(TestSupport::waitUntilIdle(model));
        QVERIFY(model.original());
        QCOMPARE(model.original()->size(), kToolShot);

        installTool(f.dir, "maim", /*cancel=*/true);
        model.reset();
        model.takeScreenshot();
        QVERIFY(TestSupport::waitUntilIdle(model));
        QVERIFY(!model.original());
        QVERIFY(!model.errorMessage());
    }

    // Which way a screenshot is taken, and what the menu says when there is none. The
    // portal's stand-in takes the area; the tools on PATH are scripts.
    void theSessionDecidesTheWay_data() {
        QTest::addColumn<Desktop>("desktop");
        QTest::addColumn<Portal>("portal");
        QTest::addColumn<QStringList>("tools"); // "area" is grim and slurp
        QTest::addColumn<QSize>("shot");        // empty: the capture fails
        QTest::addColumn<std::optional<QString>>("hint");
        QTest::newRow("X11: its tools, not the portal")
            << Desktop::x11 << Portal::running << QStringList{"maim", "area"} << kToolShot
            << kNoHint;
        QTest::newRow("X11 with grim and slurp only")
            << Desktop::x11 << Portal::none << QStringList{"area"} << QSize()
            << std::optional(kX11Hint);
        QTest::newRow("Wayland: the portal")
            << Desktop::wayland << Portal::running << QStringList{"maim", "area"} << kPortalShot
            << kNoHint;
        QTest::newRow("Wayland by the session type: the portal")
            << Desktop::waylandBySessionType << Portal::running << QStringList{} << kPortalShot
            << kNoHint;
        QTest::newRow("Wayland without a portal: grim and slurp")
            << Desktop::wayland << Portal::none << QStringList{"maim", "area"} << kGrimShot
            << kNoHint;
        QTest::newRow("Wayland, a portal that cannot start: grim and slurp")
            << Desktop::waylandBySessionType << Portal::cannotStart << QStringList{"area"}
            << kGrimShot << kNoHint;
        QTest::newRow("Wayland with nothing that works there")
            << Desktop::wayland << Portal::none << QStringList{"maim", "scrot"} << QSize()
            << std::optional(kWaylandHint);
    }
    void theSessionDecidesTheWay() {
        QFETCH(Desktop, desktop);
        QFETCH(Portal, portal);
        QFETCH(QStringList, tools);
        QFETCH(QSize, shot);
        QFETCH(std::optional<QString>, hint);
        PathFixture f(desktop);
        for (const QString& tool : tools) {
            if (tool == "area")
                installAreaTools(f.dir);
            else
                installTool(f.dir, tool);
        }
        std::unique_ptr<ScriptedPortal> running;
        if (portal == Portal::running) {
            running = std::make_unique<ScriptedPortal>(bus_.address(), ScriptedPortal::take,
                                                       f.dir.path());
            QVERIFY(running->isRegistered());
        }
        const ActivatablePortal activatable(bus_, portal == Portal::cannotStart);
        QVERIFY(activatable.ok);

        const auto tool = std::make_shared<DesktopScreenshotTool>();
        QTRY_VERIFY(tool->session().portal.has_value());
        QCOMPARE(tool->session().portal, std::optional(portal != Portal::none));
        QCOMPARE(tool->missingTool(), hint);

        ParvelModel model(services(tool));
        model.takeScreenshot();
        QVERIFY(TestSupport::waitUntilIdle(model, 10000));
        if (running)
            QCOMPARE(running->options.size(), shot == kPortalShot ? 1 : 0);
        if (shot.isEmpty()) {
            QVERIFY(!model.original());
            QCOMPARE(model.errorMessage(), std::optional(kCaptureFailed));
        } else {
            QVERIFY(model.original());
            QCOMPARE(model.original()->size(), shot);
        }
    }

    // The hint follows the portal coming and going, and one installed while the app runs.
    void theHintFollowsThePortal() {
        PathFixture f(Desktop::wayland);
        DesktopScreenshotTool tool;
        QTRY_COMPARE(tool.session().portal, std::optional(false));
        QCOMPARE(tool.missingTool(), std::optional(kWaylandHint));
        {
            ScriptedPortal portal(bus_.address(), ScriptedPortal::take, f.dir.path());
            QTRY_COMPARE(tool.session().portal, std::optional(true));
            QCOMPARE(tool.missingTool(), kNoHint);
        }
        QTRY_COMPARE(tool.session().portal, std::optional(false));
        QCOMPARE(tool.missingTool(), std::optional(kWaylandHint));
        const ActivatablePortal activatable(bus_, true);
        QVERIFY(activatable.ok);
        QTRY_COMPARE(tool.missingTool(), kNoHint);
    }

    // What the portal answers decides how the capture ends: in exactly one signal, never from
    // inside capture(), and never in a wait for a portal that has gone.
    void thePortalsAnswerEndsTheCapture_data() {
        QTest::addColumn<ScriptedPortal::Script>("script");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("taken") << ScriptedPortal::take << Outcome::captured;
        QTest::newRow("taken, on a request path of its own")
            << ScriptedPortal::takeOnItsOwnPath << Outcome::captured;
        QTest::newRow("another client answers first")
            << ScriptedPortal::takeAfterAnImpostor << Outcome::captured;
        QTest::newRow("cancelled") << ScriptedPortal::cancel << Outcome::cancelled;
        QTest::newRow("ended by the portal") << ScriptedPortal::end << Outcome::failed;
        QTest::newRow("not a local file") << ScriptedPortal::giveRemoteFile << Outcome::failed;
        QTest::newRow("no screenshot backend") << ScriptedPortal::refuse << Outcome::failed;
        QTest::newRow("gone before answering")
            << ScriptedPortal::goBeforeAnswering << Outcome::failed;
        QTest::newRow("gone while the person chooses")
            << ScriptedPortal::goAfterAnswering << Outcome::failed;
    }
    void thePortalsAnswerEndsTheCapture() {
        QFETCH(ScriptedPortal::Script, script);
        QFETCH(Outcome, outcome);
        PathFixture f(Desktop::wayland); // no grim and slurp to fall back to
        ScriptedPortal portal(bus_.address(), script, f.dir.path());
        QVERIFY(portal.isRegistered());
        const auto tool = std::make_shared<DesktopScreenshotTool>();
        QSignalSpy captured(tool.get(), &ScreenshotTool::captured);
        QSignalSpy cancelled(tool.get(), &ScreenshotTool::cancelled);
        QSignalSpy failed(tool.get(), &ScreenshotTool::failed);
        ParvelModel model(services(tool));
        model.takeScreenshot();
        QCOMPARE(captured.count() + cancelled.count() + failed.count(), 0);
        QVERIFY(TestSupport::waitUntilIdle(model, 10000));
        QTest::qWait(300); // time for a second answer, which must not be heard
        QCOMPARE(captured.count(), outcome == Outcome::captured ? 1 : 0);
        QCOMPARE(cancelled.count(), outcome == Outcome::cancelled ? 1 : 0);
        QCOMPARE(failed.count(), outcome == Outcome::failed ? 1 : 0);
        QCOMPARE(portal.options.size(), 1);
        switch (outcome) {
        case Outcome::captured:
            QVERIFY(model.original());
            QCOMPARE(model.original()->size(), kPortalShot);
            QVERIFY(!model.errorMessage());
            QVERIFY(QFileInfo::exists(portal.image)); // the portal's own file is left to it
            break;
        case Outcome::cancelled:
            QVERIFY(!model.original());
            QVERIFY(!model.errorMessage());
            break;
        case Outcome::failed:
            QVERIFY(!model.original());
            QCOMPARE(model.errorMessage(), std::optional(kCaptureFailed));
            break;
        }
    }

    // slurp's area goes to grim as one argument; Escape in slurp is a cancel.
    void grimTakesTheAreaSlurpPrints_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("taken") << false;
        QTest::newRow("cancelled") << true;
    }
    void grimTakesTheAreaSlurpPrints() {
        QFETCH(bool, cancel);
        PathFixture f(Desktop::wayland);
        installAreaTools(f.dir, cancel);
        const auto tool = std::make_shared<DesktopScreenshotTool>();
        QTRY_COMPARE(tool->session().portal, std::optional(false));
        QSignalSpy cancelled(tool.get(), &ScreenshotTool::cancelled);
        ParvelModel model(services(tool));
        model.takeScreenshot();
        QVERIFY(TestSupport::waitUntilIdle(model, 10000));
        QVERIFY(!model.errorMessage());
        QCOMPARE(cancelled.count(), cancel ? 1 : 0);
        QFile args(f.dir.filePath("grim.args"));
        if (cancel) {
            QVERIFY(!model.original());
            QVERIFY(!args.exists()); // grim never ran
            return;
        }
        QVERIFY(model.original());
        QCOMPARE(model.original()->size(), kGrimShot);
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QStringList given = QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(given.size(), 3);
        QCOMPARE(given.mid(0, 2), (QStringList{"-g", "10,20 30x40"}));
        QVERIFY(QFileInfo(given[2]).fileName().startsWith("parvel-"));
    }

    // No tool on PATH, or one that cannot be run: a failure, told after capture() returns.
    void toolsThatCannotRunFail_data() {
        QTest::addColumn<Desktop>("desktop");
        QTest::addColumn<QString>("tool"); // empty: no tool at all
        QTest::addColumn<QByteArray>("interpreter");
        QTest::newRow("none installed") << Desktop::x11 << QString() << QByteArray("/bin/sh");
        QTest::newRow("bad interpreter")
            << Desktop::x11 << QString("scrot") << QByteArray("/nonexistent/sh");
        QTest::newRow("Wayland, X11 tools only")
            << Desktop::wayland << QString("maim") << QByteArray("/bin/sh");
        QTest::newRow("Wayland, a slurp that cannot run")
            << Desktop::wayland << QString("slurp") << QByteArray("/nonexistent/sh");
    }
    void toolsThatCannotRunFail() {
        QFETCH(Desktop, desktop);
        QFETCH(QString, tool);
        QFETCH(QByteArray, interpreter);
        PathFixture f(desktop);
        if (tool == "slurp")
            installAreaTools(f.dir, false, interpreter);
        else if (!tool.isEmpty())
            installTool(f.dir, tool, false, interpreter);
        if (desktop == Desktop::x11)
            QCOMPARE(DesktopScreenshotTool::command("FILE").has_value(), !tool.isEmpty());
        DesktopScreenshotTool screenshots;
        QSignalSpy failed(&screenshots, &ScreenshotTool::failed);
        QSignalSpy ended(&screenshots, &ScreenshotTool::cancelled);
        screenshots.capture(f.dir.filePath("x.png"));
        QCOMPARE(failed.count(), 0);
        QVERIFY(failed.wait(10000));
        QCOMPARE(ended.count(), 0);

        ParvelModel model(services(std::make_shared<DesktopScreenshotTool>()));
        model.takeScreenshot();
        QVERIFY(TestSupport::waitUntilIdle(model));
        QCOMPARE(model.errorMessage(), std::optional(kCaptureFailed));
    }

    // The user is still dragging a rectangle when the app quits: the tool goes with it.
    void aModelGoneDuringACaptureEndsTheTool_data() {
        QTest::addColumn<Desktop>("desktop");
        QTest::newRow("X11 tool") << Desktop::x11;
        QTest::newRow("slurp") << Desktop::wayland;
    }
    void aModelGoneDuringACaptureEndsTheTool() {
        QFETCH(Desktop, desktop);
        PathFixture f(desktop);
        const QString pidFile = f.dir.filePath("pid");
        const QByteArray wait =
            QStringLiteral("echo $$ > '%1'\nexec /bin/sleep 600\n").arg(pidFile).toUtf8();
        if (desktop == Desktop::x11)
            installTool(f.dir, "maim", false, "/bin/sh", wait);
        else
            installAreaTools(f.dir, false, "/bin/sh", wait);
        qint64 pid = 0;
        {
            ParvelModel model(services(std::make_shared<DesktopScreenshotTool>()));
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

    // The same through the portal: the request is closed, so its dialog goes too.
    void aModelGoneDuringAPortalRequestClosesIt() {
        PathFixture f(Desktop::wayland);
        ScriptedPortal portal(bus_.address(), ScriptedPortal::hold, f.dir.path());
        QVERIFY(portal.isRegistered());
        {
            ParvelModel model(services(std::make_shared<DesktopScreenshotTool>()));
            model.takeScreenshot();
            QTRY_COMPARE(portal.requests.size(), 1);
            QVERIFY(portal.closed.isEmpty());
        }
        QTRY_COMPARE(portal.closed, portal.requests);
    }
};

PARVEL_TEST_MAIN(ScreenshotToolTest)
#include "tst_screenshot_tool.moc"
