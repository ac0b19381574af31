#pragma once

#include "Mask.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <optional>

// Stateless image work: turning any input into the working bitmap, and compositing the result.
// No function raises; each returns nullopt when the work cannot be done and the caller decides
// what that means. Every bitmap returned is QImage::Format_RGBA8888 (straight alpha), tagged
// sRGB, origin at (0, 0).
namespace Compositor {

// Longest side of every working image.
inline constexpr double kMaxSide = 2560.0;
// Larger decoded images are refused before anything is allocated for them.
inline constexpr qint64 kMaxDecodedPixels = 100'000'000;

// Decodes the file, upright (EXIF orientation applied) and converted to sRGB, then normalize().
std::optional<QImage> load(const QString& path, double maxSide);

// Scales the image down uniformly so its longest side is at most maxSide (never up) and
// renders it as the working bitmap.
std::optional<QImage> normalize(const QImage& image, double maxSide);

// m * source + (1 - m) * background on premultiplied values, m the mask blurred with a
// Gaussian of sigma = longest side * feather / 1000 (none at sigma <= 0.05). No background, or
// one not expressible in sRGB, is transparent. The output has the source's size.
std::optional<QImage> composite(const QImage& source, const Mask& mask, double feather,
                                const std::optional<QColor>& background);

} // namespace Compositor
