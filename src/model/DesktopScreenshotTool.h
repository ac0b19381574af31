#pragma once

#include "ScreenshotTool.h"

#include <QStringList>
#include <optional>

// The first interactive screenshot tool installed on this desktop, run without a shell.
class DesktopScreenshotTool final : public ScreenshotTool {
public:
    struct Command {
        QString program; // absolute path
        QStringList arguments;
    };

    bool launch(const QString& file, std::function<void()> finished) override;

    // The command that captures into `file`, or nullopt when no known tool is installed.
    static std::optional<Command> command(const QString& file);
};
