#pragma once

#include "ScreenshotTool.h"

#include <QStringList>
#include <functional>
#include <optional>

class PortalScreenshot;
class QProcess;

// The desktop's interactive screenshot, run without a shell: on Wayland through the desktop
// portal, else grim with slurp; elsewhere the first X11 tool installed.
class DesktopScreenshotTool final : public ScreenshotTool {
    Q_OBJECT
public:
    struct Command {
        QString program; // absolute path
        QStringList arguments;
    };

    // What decides the way to a screenshot.
    struct Session {
        bool wayland = false;
        // Whether the desktop portal is on the session bus or can be started by it; nullopt
        // until the bus has answered.
        std::optional<bool> portal;
    };

    explicit DesktopScreenshotTool(QObject* parent = nullptr);
    ~DesktopScreenshotTool() override;

    void capture(const QString& file) override;
    std::optional<QString> missingTool() const override;

    // Wayland when Qt runs on it or the environment says so; the portal as the bus last told.
    Session session() const;

    // The X11 tool (on macOS, screencapture) that captures into `file`, or nullopt when no
    // known tool is installed.
    static std::optional<Command> command(const QString& file);

private:
    enum class Route { none, x11Tool, portal, grimAndSlurp };
    static Route route(const Session& session);

    void selectArea(const QString& file);
    // Starts `command`; `done` runs when it has exited. One that cannot be started ends the
    // capture as failed.
    void start(const Command& command, bool readOutput, std::function<void(QProcess&)> done);
    void failLater(const QString& reason);
    void end(QProcess* process);

    PortalScreenshot* portal_ = nullptr;
};
