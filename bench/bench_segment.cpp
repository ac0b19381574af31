// Segmentation: a whole analysis of a working-size photo beside the bare model forward it
// contains, then what a click costs afterwards (one subject's mask, the label lookup).
#include "ModelSegmenter.h"
#include "SubjectAnalysis.h"

#include <QFile>
#include <QImage>
#include <benchmark/benchmark.h>
#include <chrono>
#include <opencv2/dnn.hpp>

namespace {

QImage workingPhoto(const char* name) {
    const QImage photo(QStringLiteral(PARVEL_FIXTURES_DIR "/") + QLatin1String(name));
    return photo.scaled(2560, 1920, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_RGBA8888);
}

// The peak resident set size of this process since the last reset, in MiB (Linux).
double peakResidentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0.0;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine())
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0.0;
}

void resetPeakResident() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// The analysis every click benchmark reads: two coins, so one subject is a true part.
const std::shared_ptr<const SubjectAnalysis>& coins() {
    static const auto analysis =
        SubjectAnalysis::analyze(workingPhoto("coins-pair.png"), ModelSegmenter::shared());
    return analysis;
}

// Besides the time: our share of it (everything but the forward, as a percentage of the
// forward, measured in the same iterations so that load on the machine cancels out) and the
// peak resident size while analysing.
void analyzeWorkingPhoto(benchmark::State& state) {
    const QImage photo = workingPhoto("coffee.jpg");
    const auto segmenter = ModelSegmenter::shared();
    SubjectAnalysis::analyze(photo, segmenter); // reads the model
    using Clock = std::chrono::steady_clock;
    Clock::duration total{}, forward{};
    double before = 0.0, peak = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeakResident();
        before = std::max(before, peakResidentMiB());
        const auto forwardBefore = segmenter->forwardTime();
        state.ResumeTiming();
        const auto start = Clock::now();
        const auto analysis = SubjectAnalysis::analyze(photo, segmenter);
        benchmark::DoNotOptimize(analysis->mask(std::nullopt));
        total += Clock::now() - start;
        forward += segmenter->forwardTime() - forwardBefore;
        peak = std::max(peak, peakResidentMiB());
    }
    state.counters["overhead_percent"] = 100.0 * double((total - forward).count()) /
                                         double(std::max<Clock::rep>(1, forward.count()));
    state.counters["resident_before_MiB"] = before;
    state.counters["peak_resident_MiB"] = peak;
}

void forwardOnly(benchmark::State& state) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(ModelSegmenter::locateModel().toStdString());
    const cv::Mat blob = ModelSegmenter::inputBlob(workingPhoto("coffee.jpg"));
    net.setInput(blob);
    net.forward();
    for (auto _ : state) {
        net.setInput(blob);
        benchmark::DoNotOptimize(net.forward());
    }
}

void maskOfOneSubject(benchmark::State& state) {
    const auto& analysis = coins();
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis->mask(1));
}

void labelUnderPoint(benchmark::State& state) {
    const auto& analysis = coins();
    double x = 0.0;
    for (auto _ : state) {
        x = x > 1.0 ? 0.0 : x + 0.013;
        benchmark::DoNotOptimize(analysis->label({x, 0.5}));
    }
}

} // namespace

// Real time: the forward runs on OpenCV's threads, not this one.
BENCHMARK(analyzeWorkingPhoto)
    ->Name("analyze/2560x1920")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(forwardOnly)->Name("forward/1024")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(maskOfOneSubject)->Name("mask/one-subject")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(labelUnderPoint)->Name("label");
