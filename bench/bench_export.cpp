#include "Png.h"

#include <QImage>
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
