#include <QGuiApplication>
#include <benchmark/benchmark.h>

// Every library uses the cores this process may use: `taskset -c 0,1 make bench` gives the
// figures of a two-core laptop, plain `make bench` those of this machine.
int runAppMemory(int argc, char** argv); // bench_app.cpp: the app in a process of its own

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], "--app-memory") == 0)
        return runAppMemory(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
