/*
 * Holds Qt's messages under one mutex until deliver() decides whether they go to a sink or are
 * dropped.
 */
#include "LibraryMessages.h"

#include <QMutex>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

namespace {

QMutex mutex;
bool decided = false;
bool shown = false;
std::function<void(const QString&)> sink;
QStringList held;

void handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Printed directly, since the process ends here and a held message would be lost.
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "parvel-cut: %s\n", qPrintable(message));
        std::abort();
    }
    // The offscreen platform needs no runtime directory; Qt looks for one all the same.
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    // Still locked while the sink runs, and the mutex is not recursive: a sink that logs through
    // Qt would deadlock.
    const QMutexLocker lock(&mutex);
    if (!decided)
        held << message;
    else if (shown && sink)
        sink(message);
}

} // namespace

void LibraryMessages::install() {
    qInstallMessageHandler(handle);
}

void LibraryMessages::deliver(std::function<void(const QString&)> to, bool show) {
    const QMutexLocker lock(&mutex);
    decided = true;
    shown = show;
    sink = std::move(to);
    if (shown && sink)
        for (const QString& message : std::as_const(held))
            sink(message);
    held.clear();
}
