#pragma once

#include <QPainterPath>
#include <QRectF>

namespace Shapes {

// A rounded rectangle whose corners blend into the edges smoothly (curvature grows from zero
// instead of jumping to 1/radius where a circular arc meets a straight edge). The corner
// curve reaches further along each edge than the radius; small rectangles get a smaller one.
QPainterPath continuousRoundedRect(const QRectF& rect, double radius);

} // namespace Shapes
