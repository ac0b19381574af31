#include "CorePool.h"
#include "ForwardEngine.h"
#include "OmpWaiting.h"

#include <QGuiApplication>
#include <benchmark/benchmark.h>

// Every library uses the cores this process may use: `taskset -c 0,1 make bench` gives the
// figures of a two-core laptop, plain `make bench` those of this machine.
// bench_app.cpp: measurements of memory, each in a process of its own.
int runAnalysisMemory(int argc, char** argv);
int runEngineBuild(int argc, char** argv);

int main(int argc, char** argv) {
    OmpWaiting::startWithShortWaits(argv);
    // The app's heap, so that what is allocated and freed here costs what it costs there.
    ForwardEngine::useOneHeap();
    if (argc > 2 && qstrcmp(argv[1], "--analysis-memory") == 0)
        return runAnalysisMemory(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--engine-build") == 0)
        return runEngineBuild(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    CorePool::install(); // as the app and parvel-cut run
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
