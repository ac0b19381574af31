#include "Compositor.h"
#include "CorePool.h"
#include "ForwardEngine.h"
#include "ModelSegmenter.h"
#include "OmpWaiting.h"
#include "ParvelApp.h"
#include "SingleInstance.h"
#include "SubjectSplit.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <future>

namespace {

int run(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Parvel"));
    QApplication::setDesktopFileName(QStringLiteral("parvel"));
    // Hiding the panel must never end the process.
    QApplication::setQuitOnLastWindowClosed(false);

    // A second launch, from the applications menu or a terminal, opens the running one's panel.
    SingleInstance instance(QStringLiteral(PARVEL_APPSTREAM_ID));
    switch (instance.claim()) {
    case SingleInstance::Claim::first:
        break;
    case SingleInstance::Claim::handedOver:
        return 0;
    case SingleInstance::Claim::failed:
        std::fprintf(stderr, "parvel: %s\n", qPrintable(instance.error()));
        return 1;
    }

    // OpenCV's loops and ours on one pool of threads, sized once for this process.
    CorePool::install();
    // The split's one-time tables, built while the app waits in the tray: the first image of
    // touching subjects does not wait for them.
    const auto prepared = std::async(std::launch::async, SubjectSplit::prepare);
    // A tray app runs for days: the model's memory goes back once it has been unused a while.
    ModelSegmenter::shared()->setIdleRelease(std::chrono::minutes(2));

    ParvelApp parvel;
    QObject::connect(&instance, &SingleInstance::activationRequested, &parvel,
                     &ParvelApp::showPanel);
    QTimer::singleShot(0, &parvel, &ParvelApp::start);
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    OmpWaiting::startWithShortWaits(argv);
    ForwardEngine::useOneHeap();
    // Quit does not wait for a decode that cannot be stopped.
    return Compositor::exitStatus(run(argc, argv));
}
