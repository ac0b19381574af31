#pragma once

#include "ScreenshotTool.h"

#include <QStringList>
#include <optional>

class QProcess;

// The first interactive screenshot tool installed on this desktop, run without a shell.
class DesktopScreenshotTool final : public ScreenshotTool {
    Q_OBJECT
public:
    struct Command {
        QString program; // absolute path
        QStringList arguments;
    };

    using ScreenshotTool::ScreenshotTool;
    ~DesktopScreenshotTool() override;

    void capture(const QString& file) override;
    std::optional<QString> missingTool() const override;

    // The command that captures into `file`, or nullopt when no known tool is installed.
    static std::optional<Command> command(const QString& file);

private:
    void end(QProcess* process);
};
