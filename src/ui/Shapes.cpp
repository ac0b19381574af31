#include "Shapes.h"

#include <QTransform>
#include <algorithm>
#include <cmath>

namespace {

// How far the corner's easing runs into the edges, relative to the radius.
constexpr double kSmoothing = 0.6;

double radians(double degrees) {
    return degrees * M_PI / 180.0;
}

// The top-right corner of a shape whose corner point is the origin, edges running along the
// negative x axis (top edge) and the positive y axis (right edge); from the top edge to the
// right edge: an easing cubic, a circular arc, an easing cubic.
void addCorner(QPainterPath& path, const QTransform& place, double radius, double smoothing) {
    const double extent = (1 + smoothing) * radius;
    const double arcAngle = 90.0 * (1 - smoothing);
    const double arcChord = std::sin(radians(arcAngle / 2)) * radius * std::sqrt(2.0);
    const double alpha = (90.0 - arcAngle) / 2;
    const double tangentGap = radius * std::tan(radians(alpha / 2));
    const double beta = 45.0 * smoothing;
    const double c = tangentGap * std::cos(radians(beta));
    const double d = c * std::tan(radians(beta));
    const double b = (extent - arcChord - c - d) / 3;
    const double a = 2 * b;

    const QPointF start(-extent, 0);
    const QPointF arcStart = start + QPointF(a + b + c, d);
    path.cubicTo(place.map(start + QPointF(a, 0)), place.map(start + QPointF(a + b, 0)),
                 place.map(arcStart));
    // The arc, as a cubic per its usual approximation (it spans at most 90 degrees).
    const QPointF centre(-radius, radius);
    const double from = 45.0 + arcAngle / 2, to = 45.0 - arcAngle / 2;
    const double k = 4.0 / 3.0 * std::tan(radians(from - to) / 4);
    auto onCircle = [&](double angle) {
        return centre + radius * QPointF(std::cos(radians(angle)), -std::sin(radians(angle)));
    };
    auto tangent = [&](double angle) { // clockwise direction on screen
        return radius * QPointF(std::sin(radians(angle)), std::cos(radians(angle)));
    };
    const QPointF arcEnd = onCircle(to);
    path.cubicTo(place.map(onCircle(from) + k * tangent(from)), place.map(arcEnd - k * tangent(to)),
                 place.map(arcEnd));
    const QPointF end(0, extent);
    path.cubicTo(place.map(end - QPointF(0, a + b)), place.map(end - QPointF(0, a)),
                 place.map(end));
}

} // namespace

QPainterPath Shapes::continuousRoundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    const QRectF r = rect.normalized();
    const double room = std::min(r.width(), r.height()) / 2;
    if (radius <= 0 || room <= 0) {
        path.addRect(r);
        return path;
    }
    // Less easing, then a smaller radius, where the corners would otherwise overlap.
    double smoothing = kSmoothing;
    if ((1 + smoothing) * radius > room)
        smoothing = std::max(0.0, room / radius - 1);
    radius = std::min(radius, room);
    const double extent = (1 + smoothing) * radius;

    // Each corner is the top-right one, turned by a quarter per corner, clockwise.
    const QTransform corners[4] = {
        QTransform(1, 0, 0, 1, r.right(), r.top()),
        QTransform(0, 1, -1, 0, r.right(), r.bottom()),
        QTransform(-1, 0, 0, -1, r.left(), r.bottom()),
        QTransform(0, -1, 1, 0, r.left(), r.top()),
    };
    path.moveTo(r.left() + extent, r.top());
    for (const QTransform& place : corners) {
        path.lineTo(place.map(QPointF(-extent, 0)));
        addCorner(path, place, radius, smoothing);
    }
    path.closeSubpath();
    return path;
}
