/*
 * Builds and runs the segmentation network through one of two back ends behind a common interface:
 * OpenCV's dnn module, or our executor on oneDNN in fp32 or bf16. The factory picks the back end
 * from the kind, and both write the probability into memory the caller has allocated. Around it
 * stand the choice of a kind, from an environment variable or the processor's abilities, the order
 * of fallbacks, and helpers for thread counts and glibc's heap. The heap settings act on the whole
 * process, not on one engine.
 */
#include "ForwardEngine.h"

#include "DnnlNetwork.h"
#include "SegmenterError.h"

#include <QDir>
#include <QtGlobal>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <thread>
#ifdef __linux__
#include <sched.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

class OpenCvEngine final : public ForwardEngine {
public:
    OpenCvEngine(const QString& path, int side)
        : side_(side) {
        // An exception from OpenCV's parser is dropped here on purpose: net_ then stays empty, and
        // the check below reports both ways of failing with one message.
        try {
            net_ = cv::dnn::readNetFromONNX(path.toStdString());
        } catch (const cv::Exception&) {
        }
        if (net_.empty())
            throw SegmenterError(
                QStringLiteral("The segmentation model at %1 can't be read. Delete it and run "
                               "make in the Parvel source folder to set it up again.")
                    .arg(QDir::toNativeSeparators(path)));
    }

    void run(const cv::Mat& blob, cv::Mat& probability, const StopToken& stop) override {
        // The only look at the stop: once forward() has begun it runs to its end.
        if (stop.stopRequested())
            throw Stopped();
        net_.setInput(blob);
        const cv::Mat output = net_.forward();
        // memcpy below relies on this count. Only the total matters, so 1 x 1 x S x S passes; for
        // a side of 1024 it is 1,048,576 floats.
        if (output.total() != std::size_t(side_) * std::size_t(side_) || output.type() != CV_32F)
            throw SegmenterError(
                QStringLiteral("The segmentation model gave an unexpected result."));
        // The net reuses its output buffer on the next forward.
        std::memcpy(probability.data, output.data, output.total() * sizeof(float));
    }

    Kind kind() const override { return Kind::opencv; }
    int threads() const override { return 0; }
    QString describe() const override { return QStringLiteral("opencv"); }

private:
    cv::dnn::Net net_;
    int side_;
};

class DnnlEngine final : public ForwardEngine {
public:
    // The initialiser list does the work in order: readChecked parses the file and runs the
    // caller's check, and only then does DnnlNetwork build from the graph.
    DnnlEngine(const QString& path, int side, Kind kind, int threads,
               const std::function<void()>& checked, const StopToken& stop)
        : network_(readChecked(path, side, checked, stop),
                   kind == Kind::bf16 ? DnnlNetwork::Precision::bf16 : DnnlNetwork::Precision::fp32,
                   threads, DnnlNetwork::Kernels::chosen, stop)
        , kind_(kind) {
        // run() writes straight into the caller's S x S matrix, so an output of another shape
        // would overrun it or leave part of it unset.
        if (network_.outputShape() != NetworkGraph::Shape{1, 1, side, side})
            throw NetworkError("the model's output is not one probability per input pixel");
    }

    void run(const cv::Mat& blob, cv::Mat& probability, const StopToken& stop) override {
        network_.run(blob.ptr<float>(), probability.ptr<float>(), stop);
    }

    Kind kind() const override { return kind_; }
    int threads() const override { return network_.threads(); }
    QString describe() const override { return QString::fromStdString(network_.describe()); }

private:
    // Static, because it runs while network_ is still being initialised.
    static NetworkGraph readChecked(const QString& path, int side,
                                    const std::function<void()>& checked, const StopToken& stop) {
        NetworkGraph graph =
            NetworkGraph::fromOnnxFile(path.toStdString(), {1, 3, side, side}, stop);
        if (checked)
            checked();
        // The stop may have been asked for while checked() ran.
        if (stop.stopRequested())
            throw Stopped();
        return graph;
    }

    DnnlNetwork network_;
    Kind kind_;
};

} // namespace

std::unique_ptr<ForwardEngine> ForwardEngine::create(Kind kind, const QString& path, int side,
                                                     int threads,
                                                     const std::function<void()>& checked,
                                                     const StopToken& stop) {
    std::unique_ptr<ForwardEngine> engine;
    if (kind == Kind::opencv) {
        // OpenCV parses and builds in one call, so the check must come before it; DnnlEngine makes
        // the call itself, after its own parse.
        if (checked)
            checked();
        engine = std::make_unique<OpenCvEngine>(path, side);
    } else {
        engine = std::make_unique<DnnlEngine>(path, side, kind, threads, checked, stop);
    }
    // Reading the model leaves the heap full of holes, which are not handed back here: the
    // first image's analysis fills them, where after a trim it took 23,000 page faults (some
    // 15-20 ms of a drop on two cores). The app hands back what is left once it is idle.
    return engine;
}

int ForwardEngine::forwardThreads() {
    const int cores = usableCores();
    // One core gives 1 thread, two give 2, four give 3; the result is never 0.
    return cores > 2 ? cores - 1 : cores;
}

void ForwardEngine::returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void ForwardEngine::useOneHeap() {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 1);
#endif
}

void ForwardEngine::keepLargeBlocks() {
#ifdef __GLIBC__
    // Above glibc's own limit of 32 MiB, for a plane of a large image; the trim threshold
    // twice that, as glibc sets them.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    // Setting this also ends glibc's own adjustment of its thresholds as blocks are freed. 512 <<
    // 20 is 536,870,912, which still fits mallopt's int.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

ForwardEngine::Kind ForwardEngine::machineDefault() {
    // Native bf16 alone is not enough: the primitives must build too, which is asked only when the
    // first test passes.
    return DnnlNetwork::nativeBf16() && !unsupported(Kind::bf16) ? Kind::bf16 : Kind::fp32;
}

std::optional<QString> ForwardEngine::unsupported(Kind kind) {
    if (kind == Kind::opencv)
        return std::nullopt;
    const auto reason = DnnlNetwork::unsupported(kind == Kind::bf16 ? DnnlNetwork::Precision::bf16
                                                                    : DnnlNetwork::Precision::fp32);
    return reason ? std::optional(QString::fromStdString(*reason)) : std::nullopt;
}

std::vector<ForwardEngine::Kind> ForwardEngine::fallbacks(Kind kind) {
    const std::vector<Kind> chain{Kind::bf16, Kind::fp32, Kind::opencv};
    // The tail of the chain from `kind` on: fp32 gives fp32, opencv; opencv gives only itself.
    return {std::find(chain.begin(), chain.end(), kind), chain.end()};
}

ForwardEngine::Kind ForwardEngine::chosen() {
    const QString setting = qEnvironmentVariable(kVariable).trimmed().toLower();
    if (const auto kind = fromName(setting))
        return *kind;
    if (!setting.isEmpty() && setting != QStringLiteral("auto")) {
        static std::once_flag warned;
        // chosen() may be called many times; the warning appears once per process.
        std::call_once(warned, [&] {
            qWarning("Parvel: %s=%s is not opencv, fp32, bf16 or auto; using %s", kVariable,
                     qPrintable(setting), qPrintable(name(machineDefault())));
        });
    }
    return machineDefault();
}

std::optional<ForwardEngine::Kind> ForwardEngine::fromName(const QString& name) {
    // Compares with name(), so both directions share one spelling. The match is exact; chosen()
    // trims and lower-cases first.
    for (const Kind kind : {Kind::opencv, Kind::fp32, Kind::bf16})
        if (name == ForwardEngine::name(kind))
            return kind;
    return std::nullopt;
}

QString ForwardEngine::name(Kind kind) {
    switch (kind) {
    case Kind::opencv:
        return QStringLiteral("opencv");
    case Kind::fp32:
        return QStringLiteral("fp32");
    case Kind::bf16:
        return QStringLiteral("bf16");
    }
    return {};
}

int ForwardEngine::usableCores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // Falls through to the count below when the affinity cannot be read.
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
#endif
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1, int(std::thread::hardware_concurrency()));
}
