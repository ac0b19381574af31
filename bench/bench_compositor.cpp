#include "Compositor.h"

#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>

// Intake and compositing at the sizes the app works at: a 12-megapixel JPEG bounded to 2560,
// the feather slider's composite of a 2560x1920 bitmap, with and without the foreground
// estimate, and the estimate itself.

namespace {

const QSize kPhotoSize(4000, 3000);

// Smooth light, textured surfaces, hard-edged objects and sensor noise: about the JPEG
// decoder's work on a real photograph (a file of a few megabytes at quality 90).
QImage syntheticPhoto(QSize size) {
    cv::RNG rng(20240601);
    const cv::Size full(size.width(), size.height());
    cv::Mat light(3, 4, CV_32FC3), texture(375, 500, CV_32FC3), noise(full, CV_32FC3);
    rng.fill(light, cv::RNG::UNIFORM, 40, 220);
    rng.fill(texture, cv::RNG::NORMAL, 0, 18);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    cv::Mat photo, grain;
    cv::resize(light, photo, full, 0, 0, cv::INTER_CUBIC);
    cv::resize(texture, grain, full, 0, 0, cv::INTER_CUBIC);
    photo += grain + noise;
    for (int i = 0; i < 60; ++i) {
        const cv::Point centre(rng.uniform(0, full.width), rng.uniform(0, full.height));
        const cv::Scalar colour(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
        cv::circle(photo, centre, rng.uniform(20, 400), colour, rng.uniform(-1, 12), cv::LINE_AA);
    }
    cv::Mat bytes;
    photo.convertTo(bytes, CV_8UC3);
    QImage image(full.width, full.height, QImage::Format_RGB888);
    for (int y = 0; y < full.height; ++y)
        std::memcpy(image.scanLine(y), bytes.ptr(y), std::size_t(full.width) * 3);
    return image;
}

// A soft subject mask like the segmenter's: two blobs with a few pixels of soft edge.
Mask subjectMask(QSize size) {
    cv::Mat plane = cv::Mat::zeros(size.height(), size.width(), CV_32FC1);
    const cv::Point centre(size.width() / 2, size.height() / 2);
    cv::ellipse(plane, centre, cv::Size(size.width() / 5, size.height() / 3), 10, 0, 360, 1.0, -1);
    cv::circle(plane, centre + cv::Point(size.width() / 4, -size.height() / 4), size.height() / 6,
               1.0, -1);
    cv::GaussianBlur(plane, plane, cv::Size(0, 0), 2.0);
    return Mask(plane);
}

struct Inputs {
    QTemporaryDir dir;
    QString jpeg;
    QImage decoded;
    QImage working;
    Mask mask;
};

const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs made;
        made.jpeg = made.dir.filePath(QStringLiteral("photo.jpg"));
        syntheticPhoto(kPhotoSize).save(made.jpeg, "JPEG", 90);
        made.decoded = QImage(made.jpeg);
        made.working = Compositor::normalize(made.decoded, Compositor::kMaxSide).value_or(QImage());
        made.mask = subjectMask(made.working.size());
        return made;
    }();
    return in;
}

// The subject's own colour under the mask, as the app composites with once it has landed.
const QImage& estimated() {
    static const QImage foreground =
        Compositor::estimateForeground(inputs().working, inputs().mask).value_or(QImage());
    return foreground;
}

void compositeAt(benchmark::State& state, double feather, bool withEstimate) {
    const Inputs& in = inputs();
    const QImage& source = withEstimate ? estimated() : in.working;
    const std::optional<QColor> white = QColor(Qt::white);
    for (auto _ : state) {
        auto result = Compositor::composite(source, in.mask, feather, white);
        benchmark::DoNotOptimize(result);
    }
}

// Once per mask, on the pool, after the first composite of it.
void estimateForeground(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        auto foreground = Compositor::estimateForeground(in.working, in.mask);
        benchmark::DoNotOptimize(foreground);
    }
}

void loadPhoto(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        auto image = Compositor::load(in.jpeg, Compositor::kMaxSide);
        benchmark::DoNotOptimize(image);
    }
}

// The loader libvips replaced, as it went for this file, in the same run: Qt's JPEG decoder at
// the full size (no m/8 scale reaches 2560 from 4000), then our area resize to the bound.
void loadPhotoThroughQt(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        QImageReader reader(in.jpeg);
        reader.setAutoTransform(true);
        auto image = Compositor::normalize(reader.read(), Compositor::kMaxSide);
        benchmark::DoNotOptimize(image);
    }
}

void normalizePhoto(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state) {
        auto image = Compositor::normalize(in.decoded, Compositor::kMaxSide);
        benchmark::DoNotOptimize(image);
    }
}

// The same JPEG to the same bound by libvips, for comparison: a whole process, writing its
// result uncompressed in its own format.
void vipsThumbnail(benchmark::State& state) {
    const Inputs& in = inputs();
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    if (tool.isEmpty()) {
        state.SkipWithError("vipsthumbnail is not installed (Debian libvips-tools)");
        return;
    }
    const QStringList arguments{in.jpeg, QStringLiteral("--size"), QStringLiteral("2560"),
                                QStringLiteral("-o"), in.dir.filePath(QStringLiteral("vips.v"))};
    for (auto _ : state) {
        if (QProcess::execute(tool, arguments) != 0) {
            state.SkipWithError("vipsthumbnail failed");
            return;
        }
    }
}

const bool registered = [] {
    for (const int feather : {0, 1, 10, 20}) {
        const std::string name = "composite/feather:" + std::to_string(feather);
        benchmark::RegisterBenchmark(name.c_str(), compositeAt, double(feather), false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const int feather : {0, 20}) {
        const std::string name = "composite/feather:" + std::to_string(feather) + "/estimated";
        benchmark::RegisterBenchmark(name.c_str(), compositeAt, double(feather), true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("foreground/2560x1920", estimateForeground)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("load/4000x3000", loadPhoto)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("load/4000x3000/qt-before", loadPhotoThroughQt)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("load/vipsthumbnail-4000x3000", vipsThumbnail)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("normalize/4000x3000", normalizePhoto)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

} // namespace
