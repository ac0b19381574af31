// libFuzzer: any bytes through Compositor::loadData, as a drop or a paste hands them over (the
// structure checks, then libvips's loaders on the allow-list, or Qt's BMP reader), and
// what decodes through Compositor::composite with a small mask. The whole input is the file,
// so image files are seeds as they are; the mask and the settings are read from its last
// bytes, which most decoders ignore.
#include "Compositor.h"
#include "Mask.h"

#include <QByteArray>
#include <QGuiApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>

namespace {

// The input's bytes from its end; zero once they run out.
class Tail {
public:
    Tail(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , left_(size) {}

    std::uint8_t next() { return left_ > 0 ? data_[--left_] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // libvips decodes; Qt's own BMP reader and its colour spaces want an application.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Tail tail(data, size);
    // Small bounds as well as the app's: most inputs are tiny images, and scaling down is
    // code of our own.
    const std::uint8_t side = tail.next();
    const double maxSide = side & 1 ? Compositor::kMaxSide : 1 + side % 64;

    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QImage> image = Compositor::loadData(bytes, maxSide);
    if (!image)
        return 0;
    if (image->format() != QImage::Format_RGBA8888 || image->width() > maxSide ||
        image->height() > maxSide)
        std::abort(); // loadData promises the working bitmap, bounded

    // Any mask size: the compositor stretches it to the image. Values a little outside 0..1
    // too, which it clamps.
    const int width = 1 + tail.next() % 16;
    const int height = 1 + tail.next() % 16;
    cv::Mat plane(height, width, CV_32FC1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            plane.at<float>(y, x) = tail.next() / 170.0f - 0.25f;
    const double feather = tail.next() % 32;
    std::optional<QColor> background;
    if (const int kind = tail.next() % 3; kind > 0) {
        const int red = tail.next(), green = tail.next(), blue = tail.next();
        background = QColor(red, green, blue, kind == 2 ? tail.next() : 255);
    }

    const std::optional<QImage> out =
        Compositor::composite(*image, Mask(plane), feather, background);
    if (!out || out->size() != image->size())
        std::abort(); // a decoded image and a mask always composite, at the image's size
    return 0;
}
