// Segmentation: a whole analysis of a working-size photo beside the bare model forward it
// contains, on every engine, then what a click costs afterwards (one subject's mask, the label
// lookup).
#include "EdgeRefine.h"
#include "ForwardEngine.h"
#include "ModelSegmenter.h"
#include "SubjectAnalysis.h"
#include "SubjectSplit.h"

#include <QFile>
#include <QImage>
#include <benchmark/benchmark.h>
#include <chrono>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <optional>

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
void analyze(benchmark::State& state, const std::shared_ptr<ModelSegmenter>& segmenter) {
    const QImage photo = workingPhoto("coffee.jpg");
    SubjectAnalysis::analyze(photo, segmenter); // builds the engine
    state.SetLabel(segmenter->engineDescription().section(QLatin1Char(';'), 0, 0).toStdString());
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

void analyzeWorkingPhoto(benchmark::State& state) {
    analyze(state, ModelSegmenter::shared());
}

// Two readings against one, in alternating rounds of the same iterations: what the second
// reading costs besides its forward (the mirrored input, the combination, the agreement), in
// milliseconds, and the wall time of both as a multiple of one. The app's follow-up (the
// second reading of a first analysis, split and refined again) is timed beside them.
void twoReadingsAgainstOne(benchmark::State& state) {
    const QImage photo = workingPhoto("coffee.jpg");
    const auto segmenter = ModelSegmenter::shared();
    SubjectAnalysis::analyze(photo, segmenter); // builds the engine
    using Clock = std::chrono::steady_clock;
    Clock::duration total[3]{}, forward[3]{};
    const auto timed = [&](int round, const std::function<void()>& work) {
        const auto forwardBefore = segmenter->forwardTime();
        const auto start = Clock::now();
        work();
        total[round] += Clock::now() - start;
        forward[round] += segmenter->forwardTime() - forwardBefore;
    };
    for (auto _ : state) {
        // Copies of their own, so that no round reuses what the service kept of another's
        // image; the follow-up comes right after its first reading, as in the app.
        const QImage once = photo.copy(), twice = photo.copy();
        std::shared_ptr<const SubjectAnalysis> first;
        timed(0, [&] {
            first = SubjectAnalysis::analyze(once, segmenter, {}, 1);
            benchmark::DoNotOptimize(first->mask(std::nullopt));
        });
        timed(2, [&] { benchmark::DoNotOptimize(first->readAgain()->mask(std::nullopt)); });
        timed(1, [&] {
            benchmark::DoNotOptimize(
                SubjectAnalysis::analyze(twice, segmenter, {}, 2)->mask(std::nullopt));
        });
    }
    const auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / double(state.iterations());
    };
    state.counters["forward_ms"] = ms(forward[0]);
    state.counters["besides_forward_ms"] = ms((total[1] - forward[1]) - (total[0] - forward[0]));
    state.counters["two_over_one"] = double(total[1].count()) / double(total[0].count());
    state.counters["follow_up_besides_forward_ms"] = ms(total[2] - forward[2]);
}

// The bare forward of one engine, built for this benchmark alone and freed after it.
void forwardOnly(benchmark::State& state, ForwardEngine::Kind kind) {
    {
        const auto engine =
            ForwardEngine::create(kind, ModelSegmenter::locateModel(), ModelSegmenter::kInputSide);
        const cv::Mat blob = ModelSegmenter::inputBlob(workingPhoto("coffee.jpg"));
        cv::Mat probability(ModelSegmenter::kInputSide, ModelSegmenter::kInputSide, CV_32FC1);
        engine->run(blob, probability, {});
        state.SetLabel(engine->describe().section(QLatin1Char(';'), 0, 0).toStdString());
        for (auto _ : state) {
            engine->run(blob, probability, {});
            benchmark::DoNotOptimize(probability.data);
        }
    }
    ForwardEngine::returnFreedMemory();
}

void maskOfOneSubject(benchmark::State& state) {
    const auto& analysis = coins();
    for (auto _ : state)
        benchmark::DoNotOptimize(analysis->mask(1));
}

// The model's own mask of the working photo scaled to its size, and the refinement's radius.
struct WorkingMask {
    QImage photo;
    Mask mask;
    int radius = 0;
};

std::optional<WorkingMask> workingMask(benchmark::State& state) {
    WorkingMask working{workingPhoto("coffee.jpg"), {}, 0};
    const auto observations = ModelSegmenter::shared()->segmentInstances(working.photo, {});
    if (observations.empty()) {
        state.SkipWithError("no subject in the working photo");
        return std::nullopt;
    }
    const InstanceObservation& observation = *observations.front();
    working.mask = observation.scaledMask(observation.allInstances(), working.photo.size());
    const cv::Mat& grid = observation.probability();
    working.radius = EdgeRefine::radiusFor(working.photo.size(), QSize(grid.cols, grid.rows));
    state.counters["radius"] = working.radius;
    state.counters["threads"] = cv::getNumThreads();
    return working;
}

// The edge refinement alone.
void refineWorkingPhoto(benchmark::State& state) {
    const auto working = workingMask(state);
    if (!working)
        return;
    // The share of the image that is soft, which is what the cost follows.
    const cv::Mat& plane = working->mask.plane();
    const cv::Mat soft = (plane > EdgeRefine::kCertain) & (plane < 1.0f - EdgeRefine::kCertain);
    state.counters["soft_percent"] = 100.0 * cv::countNonZero(soft) / double(plane.total());
    for (auto _ : state)
        benchmark::DoNotOptimize(
            EdgeRefine::refine(working->mask, working->photo, working->radius));
}

// Keeping the refinement's raises only as far as they reach the subject.
void connectedRaisesWorkingPhoto(benchmark::State& state) {
    const auto working = workingMask(state);
    if (!working)
        return;
    const Mask refined = EdgeRefine::refine(working->mask, working->photo, working->radius);
    const int reach = 2 * EdgeRefine::reachOf(working->radius);
    for (auto _ : state)
        benchmark::DoNotOptimize(EdgeRefine::connectedRaises(refined, working->mask, reach));
}

// Making the refined mask's interior solid, which follows the image's size alone.
void solidInteriorWorkingPhoto(benchmark::State& state) {
    const auto working = workingMask(state);
    if (!working)
        return;
    const Mask refined = EdgeRefine::refine(working->mask, working->photo, working->radius);
    const int reach = EdgeRefine::reachOf(working->radius);
    for (auto _ : state)
        benchmark::DoNotOptimize(EdgeRefine::solidInterior(refined, working->mask, reach));
}

void labelUnderPoint(benchmark::State& state) {
    const auto& analysis = coins();
    double x = 0.0;
    for (auto _ : state) {
        x = x > 1.0 ? 0.0 : x + 0.013;
        benchmark::DoNotOptimize(analysis->label({x, 0.5}));
    }
}

// Subjects from the model's map of two touching discs of two colours in a working-size photo:
// the flood, the cut and the image read to confirm it, without the forward. Without the image
// the cut is not confirmed: what reading the image costs.
void splitTouching(benchmark::State& state, bool withImage) {
    const cv::Size image(2560, 1920);
    cv::Mat photo(image, CV_8UC4, cv::Scalar(128, 128, 128, 255));
    cv::Mat shapes(image, CV_32FC1, cv::Scalar(0.0));
    for (const auto& [x, colour] :
         {std::pair{1000, cv::Scalar(200, 40, 30, 255)}, {1620, cv::Scalar(40, 60, 190, 255)}}) {
        cv::circle(photo, {x, 960}, 340, colour, cv::FILLED);
        cv::circle(shapes, {x, 960}, 340, 1.0, cv::FILLED);
    }
    cv::Mat grain(image, CV_16SC4);
    cv::randn(grain, 0.0, 4.0);
    cv::add(photo, grain, photo, cv::noArray(), CV_8UC4);
    cv::Mat map;
    const int side = ModelSegmenter::kInputSide;
    cv::resize(shapes, map, cv::Size(side, side), 0, 0, cv::INTER_AREA);
    for (auto _ : state) {
        const auto observation =
            SubjectSplit::split(map, {image.width, image.height}, withImage ? photo : cv::Mat());
        if (!observation || observation->allInstances().size() != (withImage ? 2u : 1u))
            state.SkipWithError("the discs were split wrongly");
        benchmark::DoNotOptimize(observation);
    }
}

} // namespace

// Real time: the forward runs on the engine's threads, not this one.
BENCHMARK_CAPTURE(forwardOnly, opencv, ForwardEngine::Kind::opencv)
    ->Name("forward/1024/opencv")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(forwardOnly, fp32, ForwardEngine::Kind::fp32)
    ->Name("forward/1024/fp32")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// bf16 only where this machine builds it.
[[maybe_unused]] const bool bf16Registered = [] {
    if (!ForwardEngine::unsupported(ForwardEngine::Kind::bf16))
        benchmark::RegisterBenchmark("forward/1024/bf16", forwardOnly, ForwardEngine::Kind::bf16)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    return true;
}();
BENCHMARK(analyzeWorkingPhoto)
    ->Name("analyze/2560x1920")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(twoReadingsAgainstOne)
    ->Name("analyze/2560x1920/two-readings-against-one")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(refineWorkingPhoto)
    ->Name("refine/2560x1920")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(connectedRaisesWorkingPhoto)
    ->Name("connected-raises/2560x1920")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(solidInteriorWorkingPhoto)
    ->Name("solid-interior/2560x1920")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(splitTouching, image, true)
    ->Name("split/2560x1920/touching")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(splitTouching, noImage, false)
    ->Name("split/2560x1920/touching/no-image")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(maskOfOneSubject)->Name("mask/one-subject")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(labelUnderPoint)->Name("label");
