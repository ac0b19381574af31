#include "ParvelModel.h"
#include "Png.h"
#include "Segmenter.h"

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <benchmark/benchmark.h>

namespace {

// A cutout as export sees it: a photo-like subject over transparency.
QImage cutout(QSize size) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(200, 120, 60));
    gradient.setColorAt(1, QColor(40, 90, 160));
    painter.setBrush(gradient);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRect(QPoint(size.width() / 5, size.height() / 6), size * 0.6));
    painter.end();
    // Grain, as a photograph has: it is what makes PNG work hard.
    quint32 seed = 1;
    for (int y = 0; y < image.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < image.width() * 4; x += 4) {
            seed = seed * 1664525u + 1013904223u;
            if (row[x + 3] != 0)
                row[x] = uchar(std::clamp(int(row[x]) + int(seed >> 29) - 4, 0, 255));
        }
    }
    return image;
}

void pngEncode(benchmark::State& state) {
    const QImage image = cutout({2560, 1920});
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = Png::encode(image)->size();
    state.counters["MiB"] = double(bytes) / (1 << 20);
}

} // namespace

BENCHMARK(pngEncode)->Name("png/2560x1920")->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {

// The cutout's own alpha as the only subject: the copy benchmark needs a result, not a model.
class AlphaSegmenter final : public Segmenter {
public:
    bool supportsInstances() const override { return true; }
    std::vector<std::shared_ptr<const InstanceObservation>>
    segmentInstances(const QImage& image, const StopToken&) override {
        const QImage alpha = image.convertToFormat(QImage::Format_Alpha8);
        cv::Mat probability;
        cv::Mat(alpha.height(), alpha.width(), CV_8UC1, const_cast<uchar*>(alpha.constBits()),
                std::size_t(alpha.bytesPerLine()))
            .convertTo(probability, CV_32F, 1.0 / 255.0);
        cv::Mat owners = cv::Mat(probability > 0.5f) / 255;
        return {std::make_shared<InstanceObservation>(probability, owners, std::set<qint64>{1})};
    }
    std::optional<cv::Mat> segmentPerson(const QImage&, const StopToken&) override {
        return std::nullopt;
    }
};

// The time Copy PNG holds the GUI thread, from the click until the panel can paint again.
void copyOnTheGuiThread(benchmark::State& state) {
    ParvelModel model(ParvelModel::Services{std::make_shared<AlphaSegmenter>(), {}, {}, {}});
    QEventLoop loop;
    QObject::connect(&model, &ParvelModel::idle, &loop, &QEventLoop::quit);
    model.start(cutout({2560, 1920}));
    loop.exec();
    if (!model.result()) {
        state.SkipWithError("no result to copy");
        return;
    }
    double feather = 0;
    for (auto _ : state) {
        model.copyPNG();
        state.PauseTiming();
        // Each round copies a new result, and the last copy's encoding is not timed.
        QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("image/png"));
        model.setFeather(feather = feather == 0 ? 0.5 : 0);
        state.ResumeTiming();
    }
}

} // namespace

// A fixed count: the encoding waited for between rounds is not timed, so Google Benchmark,
// which grows the count until the timed part fills its minimum time, would wait for hundreds.
BENCHMARK(copyOnTheGuiThread)
    ->Name("copy/2560x1920")
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
