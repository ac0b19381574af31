#include "DesktopScreenshotTool.h"

#include "PortalScreenshot.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

namespace {

struct AreaTools {
    QString slurp; // prints the area the person chose
    QString grim;  // captures it
};

// Both, or nothing: grim alone would take the whole screen without asking.
std::optional<AreaTools> areaTools() {
    AreaTools tools{QStandardPaths::findExecutable(QStringLiteral("slurp")),
                    QStandardPaths::findExecutable(QStringLiteral("grim"))};
    if (tools.slurp.isEmpty() || tools.grim.isEmpty())
        return std::nullopt;
    return tools;
}

bool waylandSession() {
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland")))
        return true;
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE") == QStringLiteral("wayland");
}

} // namespace

std::optional<DesktopScreenshotTool::Command> DesktopScreenshotTool::command(const QString& file) {
#ifdef Q_OS_MACOS
    return Command{QStringLiteral("/usr/sbin/screencapture"), {"-i", "-x", file}};
#else
    // In order of preference. ImageMagick's import grabs the whole X server while the user
    // selects, so it is the last resort.
    const QList<Command> candidates{
        {QStringLiteral("gnome-screenshot"), {"--area", "--file=" + file}},
        {QStringLiteral("spectacle"), {"--region", "--background", "--nonotify", "--output", file}},
        {QStringLiteral("maim"), {"--select", file}},
        {QStringLiteral("scrot"), {"--select", file}},
        {QStringLiteral("import"), {file}},
    };
    for (const Command& candidate : candidates) {
        const QString path = QStandardPaths::findExecutable(candidate.program);
        if (!path.isEmpty())
            return Command{path, candidate.arguments};
    }
    return std::nullopt;
#endif
}

DesktopScreenshotTool::DesktopScreenshotTool(QObject* parent)
    : ScreenshotTool(parent)
    , portal_(new PortalScreenshot(QDBusConnection::sessionBus(), this)) {
    connect(portal_, &PortalScreenshot::captured, this, &ScreenshotTool::captured);
    connect(portal_, &PortalScreenshot::cancelled, this, &ScreenshotTool::cancelled);
    connect(portal_, &PortalScreenshot::failed, this, &ScreenshotTool::failed);
    connect(portal_, &PortalScreenshot::unreachable, this,
            [this](const QString& file, const QString& reason) {
                // A portal with no screenshot backend, or one that cannot start: on wlroots
                // grim and slurp still can.
                if (areaTools())
                    selectArea(file);
                else
                    emit failed(QStringLiteral("desktop portal: ") + reason);
            });
}

DesktopScreenshotTool::~DesktopScreenshotTool() {
    // A portal request still open is closed, a tool still running is killed with its
    // process; nobody is told, as nobody is left.
    delete portal_;
    for (QProcess* process : findChildren<QProcess*>()) {
        process->disconnect(this);
        delete process;
    }
}

DesktopScreenshotTool::Session DesktopScreenshotTool::session() const {
    return {waylandSession(), portal_->available()};
}

DesktopScreenshotTool::Route DesktopScreenshotTool::route(const Session& session) {
    // The X11 tools cannot capture a Wayland desktop.
    if (!session.wayland)
        return command(QStringLiteral("-")) ? Route::x11Tool : Route::none;
    // Until the bus has answered, the portal is asked: the call tells.
    if (session.portal.value_or(true))
        return Route::portal;
    return areaTools() ? Route::grimAndSlurp : Route::none;
}

std::optional<QString> DesktopScreenshotTool::missingTool() const {
    portal_->refresh(); // for the next time: a portal may have been installed
    const Session now = session();
    if (route(now) != Route::none)
        return std::nullopt;
    // By the Debian packages that bring what we look for.
    if (now.wayland)
        return QStringLiteral("To take screenshots, install xdg-desktop-portal-gnome or "
                              "xdg-desktop-portal-kde, or grim and slurp.");
    return QStringLiteral("To take screenshots, install gnome-screenshot, kde-spectacle, maim, "
                          "scrot or imagemagick.");
}

void DesktopScreenshotTool::capture(const QString& file) {
    const Route way = route(session());
    if (way == Route::portal) {
        portal_->capture(file);
        return;
    }
    if (way == Route::grimAndSlurp) {
        selectArea(file);
        return;
    }
    const std::optional<Command> tool = way == Route::x11Tool ? command(file) : std::nullopt;
    if (!tool) {
        failLater(QStringLiteral("no screenshot tool is installed"));
        return;
    }
    start(*tool, false, [this, file](QProcess&) {
        // The tool's exit status says nothing; the file tells whether a capture was made.
        if (QFileInfo(file).size() > 0)
            emit captured(file);
        else
            emit cancelled();
    });
}

void DesktopScreenshotTool::selectArea(const QString& file) {
    const std::optional<AreaTools> tools = areaTools();
    if (!tools) {
        failLater(QStringLiteral("grim and slurp are not installed"));
        return;
    }
    start({tools->slurp, {}}, true, [this, file, grim = tools->grim](QProcess& slurp) {
        if (slurp.exitStatus() != QProcess::NormalExit) {
            emit failed(slurp.program() + QStringLiteral(" crashed"));
            return;
        }
        // slurp prints nothing and exits 1 when the person presses Escape.
        const QString area = QString::fromUtf8(slurp.readAllStandardOutput()).trimmed();
        if (slurp.exitCode() != 0 || area.isEmpty()) {
            emit cancelled();
            return;
        }
        start({grim, {QStringLiteral("-g"), area, file}}, false, [this, file](QProcess& grim) {
            if (QFileInfo(file).size() > 0)
                emit captured(file);
            else
                emit failed(grim.program() +
                            QStringLiteral(" wrote no image (exit code %1)").arg(grim.exitCode()));
        });
    });
}

void DesktopScreenshotTool::start(const Command& command, bool readOutput,
                                  std::function<void(QProcess&)> done) {
    auto* process = new QProcess(this);
    process->setProgram(command.program);
    process->setArguments(command.arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    if (!readOutput)
        process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Queued: a program that cannot be run may be reported from inside start().
    connect(
        process, &QProcess::errorOccurred, this,
        [this, process](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return; // a crash still ends in finished()
            const QString reason =
                process->program() + QStringLiteral(": ") + process->errorString();
            end(process);
            emit failed(reason);
        },
        Qt::QueuedConnection);
    connect(process, &QProcess::finished, this, [this, process, done = std::move(done)] {
        end(process);
        done(*process);
    });
    process->start();
}

void DesktopScreenshotTool::failLater(const QString& reason) {
    QMetaObject::invokeMethod(
        this, [this, reason] { emit failed(reason); }, Qt::QueuedConnection);
}

void DesktopScreenshotTool::end(QProcess* process) {
    process->disconnect(this);
    process->deleteLater();
}
