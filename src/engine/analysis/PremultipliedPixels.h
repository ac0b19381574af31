#pragma once

#include <QImage>
#include <cstdint>
#include <cstring>

// An image's pixels as 8-bit premultiplied colour with alpha last, read where they are when
// the image already holds them so (in either byte order, or straight with every alpha at 255),
// else a converted copy: converting a whole working-size photo costs more than most of what
// reads it, and about nine times as much as finding that it is opaque.
struct PremultipliedPixels {
    QImage image;
    int red = 0;  // the byte offset of red in a pixel; blue's is 2 - red
    int blue = 2; // green's offset is 1 and alpha's 3
    bool bgra() const { return red == 2; }

    explicit PremultipliedPixels(const QImage& source) {
        switch (source.format()) {
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32_Premultiplied:
            if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
                image = source;
                red = 2;
                blue = 0;
                return;
            }
            break;
        case QImage::Format_RGBX8888:
        case QImage::Format_RGBA8888_Premultiplied:
            image = source;
            return;
        case QImage::Format_RGBA8888:
            if (opaque(source)) {
                image = source;
                return;
            }
            break;
        default:
            break;
        }
        image = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    }

    // Whether every pixel of a 32-bit image with alpha last has it at 255.
    static bool opaque(const QImage& image) {
        const int width = image.width();
        for (int y = 0; y < image.height(); ++y) {
            const uchar* row = image.constScanLine(y);
            std::uint32_t all = ~0u;
            for (int x = 0; x < width; ++x) {
                std::uint32_t pixel;
                std::memcpy(&pixel, row + 4 * std::size_t(x), sizeof pixel);
                all &= pixel;
            }
            if ((all & kAlpha) != kAlpha)
                return false;
        }
        return true;
    }

private:
    // Alpha's byte, the fourth in memory, in a pixel read as a native 32-bit word.
    static constexpr std::uint32_t kAlpha = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 0xff000000u : 0xffu;
};
