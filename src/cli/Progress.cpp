/*
 * Draws the bar over itself on one line and lifts it out of the way for messages, with a mutex
 * around the drawing.
 */
#include "Progress.h"

#include <QFileInfo>
#include <unistd.h>

namespace {
constexpr int kBarWidth = 30;
}

Progress::Progress(std::FILE* stream, int total)
    : stream_(stream)
    , total_(total)
    , terminal_(isatty(fileno(stream)) != 0) {}

Progress::~Progress() {
    const std::lock_guard lock(mutex_);
    clear();
}

// The caller holds mutex_. The sequence returns to the line's start and erases to its end.
void Progress::clear() {
    if (drawn_)
        std::fputs("\r\033[K", stream_);
    drawn_ = false;
}

void Progress::show(int done, const QString& current) {
    if (!terminal_)
        return;
    // Rounded down: 7 of 20 fills 7 * 30 / 20 = 10 cells. A total of 0 shows a full bar and avoids
    // the division.
    const int filled = total_ > 0 ? done * kBarWidth / total_ : kBarWidth;
    const QString bar = QString(filled, u'#') + QString(kBarWidth - filled, u'.');
    const std::lock_guard lock(mutex_);
    clear();
    line_ = QStringLiteral("[%1] %2/%3 %4")
                .arg(bar)
                .arg(done)
                .arg(total_)
                .arg(QFileInfo(current).fileName());
    std::fputs(qPrintable(line_), stream_);
    std::fflush(stream_);
    drawn_ = true;
}

void Progress::message(const QString& text) {
    const std::lock_guard lock(mutex_);
    // Noted first, because clear() resets drawn_.
    const bool redraw = drawn_;
    clear();
    std::fprintf(stream_, "%s\n", qPrintable(text));
    if (redraw) {
        std::fputs(qPrintable(line_), stream_);
        drawn_ = true;
    }
    std::fflush(stream_);
}

void Progress::finish(const QString& text) {
    if (!terminal_)
        return;
    const std::lock_guard lock(mutex_);
    clear();
    std::fprintf(stream_, "%s\n", qPrintable(text));
    std::fflush(stream_);
}
