// Memory, each figure from a process of its own, so that nothing the other benchmarks loaded is
// counted: the real app over its life, read from its own /proc by bench/app-memory (on a
// virtual display with a tray, as long idle as after an image it is meant to give memory
// back), and one analysis of a working-size photo per engine (this executable started again
// with --analysis-memory).
#include "Compositor.h"
#include "CorePool.h"
#include "ModelSegmenter.h"
#include "ParvelModel.h"
#include "SubjectAnalysis.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <benchmark/benchmark.h>
#include <chrono>

namespace {

double status(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0.0;
    for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine())
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024;
    return 0.0;
}

// Runs the event loop until `done` holds or `seconds` pass. Woken by the model's signals, and
// only then: a timer polling the loop each millisecond took a core from the forward a thousand
// times a second, and a coarser one would be part of what drop-to-result times.
bool waitFor(ParvelModel& model, const std::function<bool()>& done, int seconds) {
    QEventLoop loop;
    for (const auto signal : {&ParvelModel::resultChanged, &ParvelModel::isProcessingChanged,
                              &ParvelModel::errorMessageChanged, &ParvelModel::idle})
        QObject::connect(&model, signal, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(std::chrono::seconds(seconds));
    // The model emits only while the loop runs, so no signal falls between a look and exec().
    while (!done()) {
        if (!limit.isActive())
            return false;
        loop.exec();
    }
    return true;
}

// Runs this executable again with `arguments` and reads the "name value" lines it prints.
// The "name value" lines a child process prints, as counters; the child is this executable
// unless `program` names another.
void childFigures(benchmark::State& state, const QStringList& arguments,
                  const QString& program = {}) {
    std::map<QString, double> figures;
    for (auto _ : state) {
        QProcess child;
        child.start(program.isEmpty() ? QCoreApplication::applicationFilePath() : program,
                    arguments);
        if (!child.waitForFinished(300000) || child.exitCode() != 0) {
            state.SkipWithError(child.readAllStandardError().constData());
            return;
        }
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            const auto parts = line.split(' ');
            if (parts.size() == 2)
                figures[QString::fromUtf8(parts[0])] = parts[1].toDouble();
        }
    }
    for (const auto& [name, value] : figures)
        state.counters[name.toStdString()] = value;
}

QString workingPhotoFile(const QTemporaryDir& dir) {
    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    QImage(QStringLiteral(PARVEL_FIXTURES_DIR "/coffee.jpg"))
        .scaled(2560, 1920, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .save(photo, "JPEG", 90);
    return photo;
}

void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// What the user waits for: a dropped 2560 x 1920 photograph's file read, analysed,
// composited and shown, the model already loaded as the open panel has it. The foreground
// estimate that follows is let finish outside the time. The forwards inside the time are
// counted too, so that the rest of a drop is measured against them in the same iterations.
void dropToResult(benchmark::State& state) {
    QTemporaryDir dir;
    const QString photo = workingPhotoFile(dir);
    // A service of its own, freed afterwards, so that later figures of memory are their own.
    const auto segmenter = std::make_shared<ModelSegmenter>();
    ParvelModel model(ParvelModel::Services{segmenter, {}, {}, {}});
    model.prepareSegmenter();
    if (!waitFor(
            model, [&] { return model.isIdle(); }, 120)) {
        state.SkipWithError("the model did not load");
        return;
    }
    std::chrono::nanoseconds total{}, forward{};
    for (auto _ : state) {
        model.reset();
        const auto forwardBefore = segmenter->forwardTime();
        const auto start = std::chrono::steady_clock::now();
        QMimeData drop;
        drop.setUrls({QUrl::fromLocalFile(photo)});
        model.handleDrop(&drop);
        if (!waitFor(
                model, [&] { return !model.isProcessing() && model.result(); }, 120)) {
            state.SkipWithError("no result");
            return;
        }
        const auto took = std::chrono::steady_clock::now() - start;
        total += took;
        forward += segmenter->forwardTime() - forwardBefore;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        waitFor(
            model, [&] { return model.isIdle(); }, 120);
    }
    if (state.iterations() > 0 && forward.count() > 0) {
        state.counters["forward_ms"] = double(forward.count()) / 1e6 / double(state.iterations());
        state.counters["over_forward"] = double(total.count()) / double(forward.count());
    }
}

} // namespace

int runAnalysisMemory(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    CorePool::install();
    const auto kind = ForwardEngine::fromName(QString::fromLocal8Bit(argv[2]));
    if (!kind)
        return 2;
    QTemporaryDir dir;
    const auto image = Compositor::load(workingPhotoFile(dir), Compositor::kMaxSide);
    ModelSegmenter segmenter({}, *kind);
    segmenter.prepare({});
    if (!image || segmenter.engineKind() != kind)
        return 1;
    resetPeak();
    const auto analysis =
        SubjectAnalysis::analyze(*image, std::shared_ptr<Segmenter>(&segmenter, [](Segmenter*) {}));
    const Mask mask = analysis->mask(std::nullopt);
    std::printf("peak_analysing_MiB %.1f\n", status("VmHWM:"));
    return mask.isNull() ? 1 : 0;
}

// From the model file to an engine that can run its first forward, in a fresh process as the
// app and parvel-cut start: the model's check, its reading and the engine's building.
int runEngineBuild(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    CorePool::install();
    const auto start = std::chrono::steady_clock::now();
    ModelSegmenter segmenter;
    segmenter.prepare({});
    const double built =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!segmenter.engineLoaded())
        return 1;
    std::printf("engine_build_ms %.1f\n", built);
    return 0;
}

BENCHMARK(dropToResult)
    ->Name("drop-to-result/2560x1920")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(childFigures, build, QStringList{QStringLiteral("--engine-build")})
    ->Name("engine/build")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#ifdef PARVEL_E2E_HELPER
BENCHMARK_CAPTURE(childFigures, app,
                  QStringList{QStringLiteral(PARVEL_APP), QStringLiteral(PARVEL_E2E_HELPER),
                              QStringLiteral(PARVEL_FIXTURES_DIR "/coffee.jpg")},
                  QStringLiteral(PARVEL_SOURCE_DIR "/bench/app-memory"))
    ->Name("memory/app")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
#endif
// bf16 only where this machine builds it; elsewhere the analysis would run in fp32.
[[maybe_unused]] const bool bf16MemoryRegistered = [] {
    if (!ForwardEngine::unsupported(ForwardEngine::Kind::bf16))
        benchmark::RegisterBenchmark(
            "memory/analyze/2560x1920/bf16", childFigures,
            QStringList{QStringLiteral("--analysis-memory"), QStringLiteral("bf16")}, QString())
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kMillisecond);
    return true;
}();
BENCHMARK_CAPTURE(childFigures, fp32,
                  QStringList{QStringLiteral("--analysis-memory"), QStringLiteral("fp32")})
    ->Name("memory/analyze/2560x1920/fp32")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);
