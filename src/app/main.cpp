#include "Compositor.h"
#include "CorePool.h"
#include "ModelSegmenter.h"
#include "ParvelApp.h"

#include <QApplication>
#include <QTimer>

namespace {

int run(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Parvel"));
    QApplication::setDesktopFileName(QStringLiteral("parvel"));
    // Hiding the panel must never end the process.
    QApplication::setQuitOnLastWindowClosed(false);

    // OpenCV's loops and ours on one pool of threads, sized once for this process.
    CorePool::install();
    // A tray app runs for days: the model's memory goes back once it has been unused a while.
    ModelSegmenter::shared()->setIdleRelease(std::chrono::minutes(2));

    ParvelApp parvel;
    QTimer::singleShot(0, &parvel, &ParvelApp::start);
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    // Quit does not wait for a decode that cannot be stopped.
    return Compositor::exitStatus(run(argc, argv));
}
