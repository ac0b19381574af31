#pragma once

#include <QObject>
#include <QString>
#include <optional>

// The desktop's interactive screenshot tool, behind a seam so tests can stand in for it.
// One capture runs at a time; each ends in exactly one of the three signals, on the thread
// the tool lives on, never from inside capture().
class ScreenshotTool : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts an interactive capture that writes a PNG to `file` if the user takes one, and
    // returns at once.
    virtual void capture(const QString& file) = 0;

    // When no capture can be made here, what the user can install to make one; the desktop
    // may change, so ask each time it is shown.
    virtual std::optional<QString> missingTool() const { return std::nullopt; }

signals:
    // The user took a screenshot; it is in `file`.
    void captured(const QString& file);
    // The tool ended without writing anything (Escape, a click on nothing).
    void cancelled();
    // No tool could be started; `reason` is for the log.
    void failed(const QString& reason);
};
