#include "DesktopScreenshotTool.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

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

std::optional<QString> DesktopScreenshotTool::missingTool() const {
    if (command(QStringLiteral("-")))
        return std::nullopt;
    // By the Debian packages that bring the tools we look for.
    return QStringLiteral("To take screenshots, install gnome-screenshot, kde-spectacle, maim, "
                          "scrot or imagemagick.");
}

DesktopScreenshotTool::~DesktopScreenshotTool() {
    // A tool still running is killed with its process; nobody is told, as nobody is left.
    for (QProcess* process : findChildren<QProcess*>()) {
        process->disconnect(this);
        delete process;
    }
}

void DesktopScreenshotTool::capture(const QString& file) {
    const std::optional<Command> tool = command(file);
    if (!tool) {
        QMetaObject::invokeMethod(
            this, [this] { emit failed(QStringLiteral("no screenshot tool is installed")); },
            Qt::QueuedConnection);
        return;
    }
    auto* process = new QProcess(this);
    process->setProgram(tool->program);
    process->setArguments(tool->arguments);
    process->setStandardInputFile(QProcess::nullDevice());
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
    connect(process, &QProcess::finished, this, [this, process, file] {
        end(process);
        // The tool's exit status says nothing; the file tells whether a capture was made.
        if (QFileInfo(file).size() > 0)
            emit captured(file);
        else
            emit cancelled();
    });
    process->start();
}

void DesktopScreenshotTool::end(QProcess* process) {
    process->disconnect(this);
    process->deleteLater();
}
