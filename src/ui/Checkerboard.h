#pragma once

#include <QColor>
#include <QList>
#include <QRectF>
#include <QSizeF>

class QPainter;

// Light and dark grey squares that make transparency visible. It fills the box it is given,
// starting with a light square at the top left; squares of the last column and row may reach
// past the box, for the caller's clip to cut.
class Checkerboard final {
public:
    static const QColor light; // white level 0.95
    static const QColor dark;  // white level 0.8

    explicit Checkerboard(double size)
        : size_(size) {}

    double size() const { return size_; }

    // The dark squares for a box of this size, row by row, top to bottom.
    QList<QRectF> darkSquares(QSizeF box) const;
    // Paints the board into (0, 0, box) of the painter's coordinates.
    void paint(QPainter& painter, QSizeF box) const;

private:
    double size_;
};
