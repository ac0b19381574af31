#pragma once

#include <QString>
#include <functional>

// The desktop's interactive screenshot tool, behind a seam so tests can stand in for it.
class ScreenshotTool {
public:
    virtual ~ScreenshotTool() = default;

    // Starts an interactive capture that writes a PNG to `file` if the user takes one.
    // Returns false when no tool could be started; otherwise `finished` runs once, on any
    // thread, when the tool has ended, whether or not it wrote the file.
    virtual bool launch(const QString& file, std::function<void()> finished) = 0;
};
