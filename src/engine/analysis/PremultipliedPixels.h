#pragma once

#include <QImage>

// An image's pixels as 8-bit premultiplied colour with alpha last, read where they are when
// the image already holds them so (in either byte order), else a converted copy: converting
// a whole working-size photo costs more than most of what reads it.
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
        default:
            break;
        }
        image = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    }
};
