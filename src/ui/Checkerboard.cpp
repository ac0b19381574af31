/*
 * Computes where the dark squares of a board lie and paints them over one light fill, so light
 * squares are never drawn singly.
 */
#include "Checkerboard.h"

#include <QPainter>
#include <cmath>

// White levels 0.95 and 0.8 in 8-bit sRGB.
const QColor Checkerboard::light = QColor::fromRgb(242, 242, 242);
const QColor Checkerboard::dark = QColor::fromRgb(204, 204, 204);

QList<QRectF> Checkerboard::darkSquares(QSizeF box) const {
    QList<QRectF> squares;
    // Guards the divisions below; paint() then leaves a plain light box.
    if (size_ <= 0)
        return squares;
    // Rounded up so a partial square still covers the edge: width 25 at size 10 gives 3 columns,
    // reaching 30.
    const int columns = int(std::ceil(box.width() / size_));
    const int rows = int(std::ceil(box.height() / size_));
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            if ((i + j) % 2 == 1)
                squares << QRectF(j * size_, i * size_, size_, size_);
        }
    }
    return squares;
}

void Checkerboard::paint(QPainter& painter, QSizeF box) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRectF(QPointF(0, 0), box), light);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dark);
    for (const QRectF& square : darkSquares(box))
        painter.drawRect(square);
    painter.restore();
}
