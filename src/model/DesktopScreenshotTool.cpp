/*
 * Picks a screenshot command for the platform and runs it as a separate process that reports back
 * through a callback. launch() asks command() for the program and its arguments, then waits only
 * for the start, not for the capture.
 */
#include "DesktopScreenshotTool.h"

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
        // Searches PATH, so a tool that is not installed is passed over and the next one is tried.
        const QString path = QStandardPaths::findExecutable(candidate.program);
        if (!path.isEmpty())
            return Command{path, candidate.arguments};
    }
    return std::nullopt;
#endif
}

bool DesktopScreenshotTool::launch(const QString& file, std::function<void()> finished) {
    const std::optional<Command> tool = command(file);
    if (!tool)
        return false;
    auto* process = new QProcess;
    process->setProgram(tool->program);
    process->setArguments(tool->arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    // After a false return `finished` is never called, so the caller has to clean up itself.
    if (!process->waitForStarted()) {
        delete process;
        return false;
    }
    // The process has no parent and frees itself here. deleteLater() is needed because the object
    // is still emitting this signal.
    QObject::connect(process, &QProcess::finished, process, [process, finished] {
        finished();
        process->deleteLater();
    });
    return true;
}
