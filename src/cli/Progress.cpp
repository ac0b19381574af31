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
    clear();
}

void Progress::clear() {
    if (drawn_)
        std::fputs("\r\033[K", stream_);
    drawn_ = false;
}

void Progress::show(int done, const QString& current) {
    if (!terminal_)
        return;
    const int filled = total_ > 0 ? done * kBarWidth / total_ : kBarWidth;
    const QString bar = QString(filled, u'#') + QString(kBarWidth - filled, u'.');
    clear();
    std::fprintf(stream_, "[%s] %d/%d %s", qPrintable(bar), done, total_,
                 qPrintable(QFileInfo(current).fileName()));
    std::fflush(stream_);
    drawn_ = true;
}

void Progress::message(const QString& text) {
    clear();
    std::fprintf(stream_, "%s\n", qPrintable(text));
    std::fflush(stream_);
}
